#pragma once
// The program's name as the staff see it.

namespace viduvorori {

// The title of the tray icon (and the first line of its tooltip), of the desktop notifications
// (also the application they come from) and of the message boxes.
inline constexpr const char* kProgramTitle = "W7Z Korvani";

}  // namespace viduvorori
