// Plug events on Windows from the system's device notifications: a
// message-only window on a thread of its own, registered for the arrivals
// and removals of HID interfaces (RegisterDeviceNotificationW, which every
// Windows and Wine has; what the notification names is the interface path,
// which is hidapi's path for the box). Nothing is polled: the thread queues
// what the window hears and writes one byte to a loopback socket, the
// readable end of which the watcher polls (libuv polls only sockets there).
// The virtual box's feed, when one is attached, comes from
// plug_source_sim.cpp as on Linux.
// winsock2.h before windows.h, which would bring the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <dbt.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kestrin/hid_calls.h"

#include "binding/plug_source.h"

namespace LibKestrin {

namespace {

// The HID class's interfaces (hidclass.h's GUID_DEVINTERFACE_HID).
constexpr GUID kHidInterfaces = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr wchar_t kWindowClass[] = L"KestrinPlugEvents";
// What the window hears before the loop takes it; past it events are lost
// (and said to be).
constexpr std::size_t kQueued = 1024;

// One end of a loopback TCP pair is the descriptor the watcher polls; a
// byte written to the other wakes it.
class WakePair {
 public:
  ~WakePair() {
    if (reader != INVALID_SOCKET) closesocket(reader);
    if (writer != INVALID_SOCKET) closesocket(writer);
  }

  bool open() {
    static const bool started = [] {
      WSADATA data;
      return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return false;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        listen(listener, 1) == 0) {
      writer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (writer != INVALID_SOCKET &&
          connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        reader = accept(listener, nullptr, nullptr);
    }
    closesocket(listener);
    if (reader == INVALID_SOCKET) return false;
    // Neither end waits: a full buffer already polls readable.
    u_long on = 1;
    ioctlsocket(reader, FIONBIO, &on);
    ioctlsocket(writer, FIONBIO, &on);
    return true;
  }

  int fd() const { return static_cast<int>(reader); }
  void signal() const {
    const char one = 1;
    send(writer, &one, 1, 0);
  }
  void drain() const {
    char bytes[64];
    while (recv(reader, bytes, sizeof bytes, 0) > 0) {
    }
  }

 private:
  SOCKET reader = INVALID_SOCKET;
  SOCKET writer = INVALID_SOCKET;
};

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], size, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(size) - 1);
  return narrow;
}

// Interface paths name the same interface in any case (the notification's
// and the configuration manager's may differ in it).
std::string Key(const std::string& path) {
  std::string key = path;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

PlugEvent Described(const hid_device_info* box) {
  PlugEvent event;
  event.vendorId = box->vendor_id;
  event.productId = box->product_id;
  event.hasSerial = box->serial_number != nullptr;
  if (event.hasSerial) event.serial = box->serial_number;
  if (box->path != nullptr) event.path = box->path;
  return event;
}

// What the window heard: an interface that came or went, by its path.
struct Heard {
  bool arrived;
  std::string path;
};

class NotificationSource : public PlugSource {
 public:
  ~NotificationSource() override {
    if (!thread.joinable()) return;
    if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
    thread.join();
  }

  bool open(std::string& error) {
    if (!wake.open()) {
      error = "plug events: no loopback socket for their wake-up";
      return false;
    }
    // What is there already, before the window listens; an arrival the
    // listing already held is told once only.
    for (const auto& [key, event] : present()) known[key] = event;
    thread = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex);
    started.wait(lock, [this] { return ready; });
    if (window != nullptr) return true;
    error = startError;
    lock.unlock();
    thread.join();
    return false;
  }

  int fd() const override { return wake.fd(); }

  Taken take(std::vector<PlugEvent>& events, std::size_t limit, std::string& error) override {
    wake.drain();
    std::deque<Heard> taken;
    bool lost = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      while (!heard.empty() && taken.size() < limit) {
        taken.push_back(std::move(heard.front()));
        heard.pop_front();
      }
      // The rest wait for the next turn of the loop, which the socket must
      // then wake again.
      if (!heard.empty()) wake.signal();
      lost = overran;
      overran = false;
    }
    for (Heard& one : taken) note(one, events);
    if (!lost) return Taken::kAll;
    error = "plug events were lost (the system's notifications ran over)";
    return Taken::kLost;
  }

 private:
  // The boxes hidapi lists now, by their paths' keys.
  static std::map<std::string, PlugEvent> present() {
    std::map<std::string, PlugEvent> boxes;
    hid_device_info* list = kestrin_io::hid().enumerate(0, 0);
    for (const hid_device_info* box = list; box != nullptr; box = box->next) {
      if (box->path != nullptr) boxes[Key(box->path)] = Described(box);
    }
    if (list != nullptr) kestrin_io::hid().freeEnumeration(list);
    return boxes;
  }

  // An arrival is described from hidapi's listing (its serial and
  // identifiers); a removal as its arrival was, since the interface is gone.
  void note(const Heard& one, std::vector<PlugEvent>& events) {
    const std::string key = Key(one.path);
    if (one.arrived) {
      if (known.count(key) != 0) return;
      const std::map<std::string, PlugEvent> boxes = present();
      const auto found = boxes.find(key);
      if (found == boxes.end()) return;
      PlugEvent event = found->second;
      event.attached = true;
      known[key] = event;
      events.push_back(std::move(event));
      return;
    }
    const auto found = known.find(key);
    if (found == known.end()) return;
    PlugEvent event = found->second;
    known.erase(found);
    event.attached = false;
    events.push_back(std::move(event));
  }

  static LRESULT CALLBACK Procedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* source = reinterpret_cast<NotificationSource*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
    if (message == WM_DEVICECHANGE && source != nullptr &&
        (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE)) {
      const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
      if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* named = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
        source->hear(Heard{wParam == DBT_DEVICEARRIVAL, Utf8(named->dbcc_name)});
      }
      return TRUE;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(handle, message, wParam, lParam);
  }

  void hear(Heard one) {
    std::lock_guard<std::mutex> lock(mutex);
    if (heard.size() >= kQueued) {
      overran = true;
    } else {
      heard.push_back(std::move(one));
    }
    wake.signal();
  }

  // The thread's whole life: the window, its registration, its messages
  // until close (WM_CLOSE destroys the window, which ends the loop).
  void run() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&Procedure), &module);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWindowClass;
    // A second watcher finds the class registered by the first.
    const bool registered =
        RegisterClassExW(&windowClass) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    HWND made = registered ? CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                             nullptr, module, nullptr)
                           : nullptr;
    HDEVNOTIFY notification = nullptr;
    if (made != nullptr) {
      SetWindowLongPtrW(made, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = kHidInterfaces;
      notification = RegisterDeviceNotificationW(made, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    const DWORD failure = GetLastError();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (notification != nullptr) {
        window = made;
      } else {
        startError = std::string("the system's device notifications could not be had (") +
                     (made == nullptr ? "no message window" : "no registration") + ", error " +
                     std::to_string(failure) + ")";
      }
      ready = true;
    }
    started.notify_one();
    if (notification == nullptr) {
      if (made != nullptr) DestroyWindow(made);
      return;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    UnregisterDeviceNotification(notification);
  }

  WakePair wake;
  std::thread thread;
  HWND window = nullptr;
  std::mutex mutex;
  std::condition_variable started;
  bool ready = false;
  std::string startError;
  std::deque<Heard> heard;
  bool overran = false;
  // Each box present, by its path's key, as its arrival told it (the
  // loop's thread alone).
  std::map<std::string, PlugEvent> known;
};

}  // namespace

std::unique_ptr<PlugSource> OpenSystemPlugSource(std::string& error) {
  std::unique_ptr<NotificationSource> source(new NotificationSource());
  if (!source->open(error)) return nullptr;
  return source;
}

}  // namespace LibKestrin
