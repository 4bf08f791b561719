// The tray icon on Windows: Shell_NotifyIconW from a hidden window whose message loop runs on
// a window thread of its own; the menu entries' actions run on a separate action thread.
// Notifications are the icon's balloon, which Windows 10 and 11 show as a toast.

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/tray.hpp"
#include "desktop/tray_actions.hpp"
#include "support/debug_form.hpp"
#include "support/program_title.hpp"
#include "support/stoppable_thread.hpp"
#include "support/system_error.hpp"
#include "support/thread_start.hpp"
#include "support/wide_text_windows.hpp"

namespace viduvorori {
namespace {

constexpr const wchar_t* kWindowClass = L"viduvorori-tray";
constexpr std::string_view kIconResource = "name-of-icon-in-rc-file";
constexpr const wchar_t* kDefaultIconResource = L"TRAY-DEFAULT";
constexpr const wchar_t* kQuitLabel = L"Korvani beenden";
constexpr int kIconSize = 64;
constexpr UINT kIconId = 1;
// The icon's mouse messages come to the window as this message.
constexpr UINT kIconMessage = WM_APP + 1;
// A notification for the window: its lparam owns a PendingNotification.
constexpr UINT kNotifyMessage = WM_APP + 2;
// The status handed over last (status_) is to be shown.
constexpr UINT kStatusMessage = WM_APP + 3;
// The warning icon's resource: the normal icon's name with this added.
constexpr const wchar_t* kWarningSuffix = L"-warning";
// Entries are numbered from 0 in the order they are added; the number is the command id.
constexpr UINT kQuitEntry = 0;
// The labels to print again are command ids from here, in their order in the submenu.
constexpr UINT kFirstReprintEntry = 100;
// The entries handed over last (reprints_) are to be shown.
constexpr UINT kReprintsMessage = WM_APP + 4;
// Shown by Windows while the end of the session waits for the handling in progress.
constexpr const wchar_t* kEndingReason = L"Korvani schlie\u00DFt den laufenden Auftrag ab";

HINSTANCE program_instance() { return ::GetModuleHandleW(nullptr); }

// Copies `text` into a fixed field, cut to fit (never inside a surrogate pair).
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::string_view text) {
  const std::wstring wide = to_wide(text);
  std::size_t length = std::min(wide.size(), N - 1);
  if (length > 0 && length < wide.size() && wide[length - 1] >= 0xD800 &&
      wide[length - 1] < 0xDC00) {
    --length;
  }
  std::copy_n(wide.data(), length, field);
  field[length] = L'\0';
}

// The tray's first image: TRAY-DEFAULT from the program's resources, else the system's
// application icon. Shared icons: never destroyed.
HICON default_icon() {
  if (HICON icon = static_cast<HICON>(::LoadImageW(program_instance(), kDefaultIconResource,
                                                   IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED))) {
    return icon;
  }
  return ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
}

class WindowsTray final : public Tray {
 public:
  WindowsTray(Sender<TrayMessage> sender, Sender<ReprintRequest> reprints,
              std::optional<Sender<StopCause>> stops)
      : actions_(std::move(sender), std::move(reprints)), stops_(std::move(stops)) {
    if (stops_) stop_send_.emplace(*stops_);
  }

  // Starts the window thread and waits until the icon is set up there, or has failed.
  std::optional<std::string> start(std::wstring icon_name) {
    return start_and_await<std::string>(
        window_thread_, [this, icon_name = std::move(icon_name)](StartReport<std::string>& report) {
          run_window(icon_name, report);
        });
  }

  void show_status(TrayStatus status) override {
    {
      std::lock_guard lock(status_mutex_);
      status_ = std::move(status);
    }
    ::PostMessageW(window_, kStatusMessage, 0, 0);
  }

  void offer_reprints(std::vector<ReprintEntry> entries) override {
    {
      std::lock_guard lock(status_mutex_);
      reprints_ = std::move(entries);
    }
    ::PostMessageW(window_, kReprintsMessage, 0, 0);
  }

  void notify(TrayNotification notification, NotificationDone done) override {
    auto pending = std::make_unique<PendingNotification>(
        PendingNotification{std::move(notification), std::move(done)});
    if (::PostMessageW(window_, kNotifyMessage, 0, reinterpret_cast<LPARAM>(pending.get()))) {
      pending.release();  // the window thread owns it now
      return;
    }
    pending->done(std::unexpected("PostMessageW: " + debug_form(IoError::last_os_error())));
  }

  ~WindowsTray() override {
    if (!window_thread_.joinable()) return;
    window_thread_.request_stop();
    if (stop_send_) stop_send_->request();
    // The window removes the icon and ends its message loop as it is destroyed.
    ::PostMessageW(window_, WM_CLOSE, 0, 0);
    window_thread_.join();
    // Then actions_ stops its thread.
  }

 private:
  struct PendingNotification {
    TrayNotification notification;
    NotificationDone done;
  };

  // On the window thread: the notification as the icon's balloon, with the error icon.
  void show_balloon(const PendingNotification& pending) {
    NOTIFYICONDATAW balloon = icon_data();
    balloon.uFlags = NIF_INFO;
    copy_field(balloon.szInfoTitle, pending.notification.title);
    copy_field(balloon.szInfo, pending.notification.text);
    balloon.dwInfoFlags = NIIF_ERROR;
    if (::Shell_NotifyIconW(NIM_MODIFY, &balloon)) {
      pending.done({});
    } else {
      pending.done(std::unexpected(std::string("Shell_NotifyIconW refused the balloon")));
    }
  }

  // On the window thread: the icon and tooltip of the last status handed over.
  void apply_status() {
    TrayStatus status;
    {
      std::lock_guard lock(status_mutex_);
      status = status_;
    }
    if (status.warning && !warning_icon_) {
      const std::wstring name = icon_name_ + kWarningSuffix;
      warning_icon_ = static_cast<HICON>(::LoadImageW(program_instance(), name.c_str(), IMAGE_ICON,
                                                      kIconSize, kIconSize, LR_DEFAULTCOLOR));
    }
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_TIP;
    copy_field(data.szTip, status.tooltip);
    HICON icon = status.warning && warning_icon_ ? warning_icon_ : icon_;
    if (icon) {
      data.uFlags |= NIF_ICON;
      data.hIcon = icon;
    }
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  // On the window thread: "Etikett erneut drucken" with the entries handed over last, above
  // a separator and the quit entry; greyed out without entries.
  void apply_reprints() {
    if (!menu_) return;
    {
      std::lock_guard lock(status_mutex_);
      shown_reprints_ = reprints_;
    }
    HMENU submenu = ::CreatePopupMenu();
    if (!submenu) return;
    for (std::size_t i = 0; i < shown_reprints_.size(); ++i) {
      ::AppendMenuW(submenu, MF_STRING, kFirstReprintEntry + i,
                    to_wide(shown_reprints_[i].text).c_str());
    }
    const UINT flags =
        MF_BYPOSITION | MF_POPUP | MF_STRING | (shown_reprints_.empty() ? MF_GRAYED : MF_ENABLED);
    const std::wstring label = to_wide(kReprintLabel);
    if (reprint_shown_) {
      // Destroys the submenu shown before.
      ::ModifyMenuW(menu_, 0, flags, reinterpret_cast<UINT_PTR>(submenu), label.c_str());
    } else if (::InsertMenuW(menu_, 0, flags, reinterpret_cast<UINT_PTR>(submenu), label.c_str())) {
      ::InsertMenuW(menu_, 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
      reprint_shown_ = true;
    } else {
      ::DestroyMenu(submenu);
    }
  }

  // On the window thread: the reprint entry chosen by its command id.
  void reprint_chosen(UINT command) {
    const std::size_t index = command - kFirstReprintEntry;
    if (index < shown_reprints_.size()) {
      actions_.post_reprint(ReprintRequest{shown_reprints_[index].sample_id});
    }
  }

  // On the window thread.
  void run_window(const std::wstring& icon_name, StartReport<std::string>& report) {
    if (auto failure = set_up(icon_name)) {
      if (window_) ::DestroyWindow(window_);
      drain_messages();
      report.failed(std::move(*failure));
      return;
    }
    report.started();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

  std::optional<std::string> set_up(const std::wstring& icon_name) {
    icon_name_ = icon_name;
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = program_instance();
    window_class.lpszClassName = kWindowClass;
    // Registered once per process; later trays find it there.
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return "Error registering the window class";
    }
    // A hidden top-level window, not a message-only one: only top-level windows receive the
    // TaskbarCreated broadcast.
    window_ = ::CreateWindowExW(0, kWindowClass, L"viduvorori", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                nullptr, nullptr, program_instance(), this);
    if (!window_) return "Error creating the window";

    if (!add_icon()) return "Error adding the tray icon";

    NOTIFYICONDATAW tip = icon_data();
    tip.uFlags = NIF_TIP;
    const std::wstring title = to_wide(kProgramTitle);
    const std::size_t length = std::min(title.size(), std::size(tip.szTip) - 1);  // 127 units
    std::copy_n(title.data(), length, tip.szTip);
    tip.szTip[length] = L'\0';
    if (!::Shell_NotifyIconW(NIM_MODIFY, &tip)) return "Error setting tooltip";

    icon_ = static_cast<HICON>(::LoadImageW(program_instance(), icon_name.c_str(), IMAGE_ICON,
                                            kIconSize, kIconSize, LR_DEFAULTCOLOR));
    if (!icon_) return "Error setting icon from resource";
    NOTIFYICONDATAW image = icon_data();
    image.uFlags = NIF_ICON;
    image.hIcon = icon_;
    if (!::Shell_NotifyIconW(NIM_MODIFY, &image)) return "Error setting icon from resource";

    menu_ = ::CreatePopupMenu();
    if (!menu_ ||
        !::InsertMenuW(menu_, kQuitEntry, MF_BYPOSITION | MF_STRING, kQuitEntry, kQuitLabel)) {
      return "Error inserting menu item";
    }
    return std::nullopt;
  }

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    return data;
  }

  // Adds the icon with its first image and no tooltip: at the start, and again when the
  // taskbar has been re-created.
  bool add_icon() {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = default_icon();
    return ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }

  void show_menu() {
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere; the
    // posted message lets it close at once when it is chosen.
    ::SetForegroundWindow(window_);
    ::TrackPopupMenu(menu_, TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
  }

  // On the window thread, as the window goes.
  void release() {
    NOTIFYICONDATAW data = icon_data();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
    if (menu_) ::DestroyMenu(menu_);
    menu_ = nullptr;
    if (icon_) ::DestroyIcon(icon_);
    icon_ = nullptr;
    if (warning_icon_) ::DestroyIcon(warning_icon_);
    warning_icon_ = nullptr;
  }

  // On the window thread, as the user's session ends (logoff, shutdown): the system may end
  // the process as soon as this returns. Asks the main task to end like the quit entry
  // would, and returns only once the tray is being released, after the handling in progress
  // and the shutdown. Meanwhile Windows names the reason to the user instead of ending the
  // program after a few seconds.
  void session_ending() {
    if (stops_) stops_->send(StopCause::SessionEnd, *stop_send_);
    const bool reason_shown = ::ShutdownBlockReasonCreate(window_, kEndingReason) != FALSE;
    window_thread_.wait_for_stop();
    if (reason_shown) ::ShutdownBlockReasonDestroy(window_);
  }

  // Leaves nothing queued for a window that failed to start.
  static void drain_messages() {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kIconMessage:
        if (LOWORD(lparam) == WM_LBUTTONUP || LOWORD(lparam) == WM_RBUTTONUP) show_menu();
        return 0;
      case kStatusMessage:
        apply_status();
        return 0;
      case kNotifyMessage: {
        std::unique_ptr<PendingNotification> pending(
            reinterpret_cast<PendingNotification*>(lparam));
        show_balloon(*pending);
        return 0;
      }
      case kReprintsMessage:
        apply_reprints();
        return 0;
      case WM_COMMAND:
        if (HIWORD(wparam) == 0 && LOWORD(wparam) == kQuitEntry) actions_.post_quit();
        if (HIWORD(wparam) == 0 && LOWORD(wparam) >= kFirstReprintEntry) {
          reprint_chosen(LOWORD(wparam));
        }
        return 0;
      case WM_QUERYENDSESSION:
        // The session may end: the handling in progress is finished when it does.
        return TRUE;
      case WM_ENDSESSION:
        // FALSE: the end was called off after all.
        if (wparam) session_ending();
        return 0;
      case WM_DESTROY:
        release();
        window_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        if (message == taskbar_created_ && taskbar_created_ != 0) {
          add_icon();
          return 0;
        }
        return ::DefWindowProcW(window_, message, wparam, lparam);
    }
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      auto* self = static_cast<WindowsTray*>(create->lpCreateParams);
      self->window_ = window;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == WM_NCDESTROY) ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    return self->handle(message, wparam, lparam);
  }

  ActionThread actions_;
  std::optional<Sender<StopCause>> stops_;
  // The destructor ends the window thread's waits as it begins: the wait for the end of the
  // session through the thread's stop flag, a hand-over to stops_ through `stop_send_`.
  std::optional<SendStop<StopCause>> stop_send_;  // for stops_
  std::mutex status_mutex_;
  TrayStatus status_;                   // under status_mutex_: the last status handed over
  std::vector<ReprintEntry> reprints_;  // under status_mutex_: the last entries handed over
  StoppableThread window_thread_;
  // Owned by the window thread.
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  HICON warning_icon_ = nullptr;  // loaded when first shown
  std::wstring icon_name_;
  HMENU menu_ = nullptr;
  UINT taskbar_created_ = 0;
  std::vector<ReprintEntry> shown_reprints_;  // in the submenu, by command id
  bool reprint_shown_ = false;
};

}  // namespace

std::expected<TrayParts, FatalError> create_tray_with_icon(std::string_view icon_resource,
                                                           std::optional<Sender<StopCause>> stops) {
  auto [sender, receiver] = make_channel<TrayMessage>(1);
  auto [reprint_sender, reprint_receiver] = make_channel<ReprintRequest>(kReprintsWaiting);
  auto tray =
      std::make_unique<WindowsTray>(std::move(sender), std::move(reprint_sender), std::move(stops));
  // Resource names are looked up without regard to case.
  if (auto failure = tray->start(to_wide(icon_resource))) {
    return std::unexpected(tray_failure(std::move(*failure)));
  }
  return TrayParts{std::move(tray), std::move(receiver), std::move(reprint_receiver)};
}

std::expected<TrayParts, FatalError> create_tray(std::optional<Sender<StopCause>> stops) {
  return create_tray_with_icon(kIconResource, std::move(stops));
}

std::optional<TrayHostFinding> probe_tray_host() { return std::nullopt; }

}  // namespace viduvorori
