#include "app/tray.hpp"

namespace viduvorori {

void append_debug(std::string& out, TrayMessage message) {
  switch (message) {
    case TrayMessage::Quit:
      out += "Quit";
      break;
  }
}

}  // namespace viduvorori
