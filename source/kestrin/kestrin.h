// The device class: one object stands for one Kestrin box.
//
// Everything said to a box is one 64-byte output report answered by one
// 64-byte input report, through lowLevelCommunication. The object holds the
// open HID handle and all per-box state; it knows nothing of JavaScript.
//
// Where each concern lives:
//   transport.cpp    construction, the guarded exchange, handle hand-over
//   connection.cpp   enumeration, listing, connection by serial, liveness
//   status.cpp       status and mode commands, the status cache
//   envelope.cpp     AES-128-CTR + base64 envelopes
//   key.cpp          fetching the payload key
//   lua.cpp          procedure upload
//   output.cpp       output fetch and the two output buffers
//   termination.cpp  stopping a running script
//   flash.cpp        block transfer into the flash areas
//   update.cpp       mode switching and the update sequences
#ifndef KESTRIN_DEVICE_KESTRIN_H
#define KESTRIN_DEVICE_KESTRIN_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct hid_device_;
typedef struct hid_device_ hid_device;
struct hid_device_info;

// Every wait of the system goes through here.
void systemSleep(unsigned int milliseconds);

// One time limit for all the calling thread asks of boxes while the scope
// lasts: the whole of a synchronous script method, so that a box answering
// each exchange at the last moment cannot stretch its retries and sleeps
// forty-fold. Nested scopes keep the earlier limit. Once it has passed no
// exchange starts (refused as a collision would be, so the box is not judged
// by it) and the loops end at their next step, with the answer they give for
// a box that stayed busy.
class CallDeadline {
 public:
  explicit CallDeadline(unsigned int milliseconds);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  static bool passed();

  // What a call allows its exchanges beyond its sleeps: one read time-out
  // for the wait for a late answer that an earlier time-out may have left,
  // and one more, far more than all the exchanges of a call take with a box
  // that answers promptly.
  static constexpr unsigned int kExchangeAllowanceMs = 2 * 2000;

 private:
  std::chrono::steady_clock::time_point previous;
};

namespace kestrin_protocol {
constexpr int kReportSize = 64;
constexpr int kPayloadOffset = 14;
constexpr int kPayloadSize = 50;
constexpr int kStatusOk = 10;

enum Command : unsigned char {
  kFlashFirmwareArea = 19,    // "flashFirmware", target 0
  kBootFirmware = 22,         // "bootFirmware"
  kGetVersion = 24,           // "getBootLoaderVersion", "getFirmwareBuildVersion"
  kWritePiece = 26,           // one 50-byte piece of a flash block
  kStatus = 27,               // "isBusy", "isConnected"
  kGetBootMode = 28,          // "getBootMode", "isInBootLoader"
  kSetBootMode = 30,          // "setBootMode"
  kReboot = 31,               // "reboot"
  kGetCryptKey = 35,          // "getCryptKey"
  kFlashBootLoaderArea = 36,  // "flashFirmware", target other than 0
  kFetchStdOut = 37,          // "fetchStdOut"
  kRunLua = 38,               // "runLua"
  kTerminateLua = 39,         // "terminateLua"
};

// A fresh request: report ID 1, the command byte, every argument zero.
inline void newRequest(unsigned char (&out)[kReportSize], Command command) {
  std::memset(out, 0, sizeof out);
  out[0] = 1;
  out[1] = command;
}
}  // namespace kestrin_protocol

class kestrin {
 public:
  typedef void (*FlashProgressCallback)(unsigned int percent);

  // The cached status, always read and written as one whole.
  struct StatusCache {
    bool known;
    int32_t bootState;
    int32_t bootLoaderVersion;
    int32_t firmwareVersion;
  };

  // Script output each of the two buffers keeps; past it a fetch drops what
  // it reads and marks the buffer as overflowed until its next hand-over.
  static constexpr std::size_t kMaxOutputBytes = 16 * 1024 * 1024;

  explicit kestrin(const char* serial);
  ~kestrin();
  kestrin(const kestrin&) = delete;
  kestrin& operator=(const kestrin&) = delete;

  // ---- transport (transport.cpp) ----
  void init();
  bool lowLevelCommunication(unsigned char* out, unsigned char* in,
                             bool* transportBusy = nullptr);
  static int evaluateStatus(int status);
  static bool evaluateStatusToBool(int status);
  bool isLocked() const;
  void setLocked(bool value);
  bool isLiveScript() const;
  // Waits `milliseconds` unless close begins or the object is released
  // first, which end the wait at once. True when the whole time passed.
  bool waitUnlessEnded(unsigned int milliseconds);
  unsigned int getUSBTimeout() const;
  void setUSBTimeout(unsigned int milliseconds);
  void registerCallbackFirmwareFlash(FlashProgressCallback callback);

  // The script layer lets go of this object (close, a new connectBox,
  // reclamation) while workers may still hold it: the handle is closed at
  // once under the transport guard, so the box can be opened anew, and the
  // object never opens a box again. Later exchanges fail as on a closed device.
  void release();
  bool isReleased() const;

  // Flags the script layer and the workers share.
  bool isClosing() const;
  // Set by close for its attempt; cleared again when close gives up.
  void setClosing(bool value = true);
  bool isTerminating() const;
  bool isUpdating() const;
  void setUpdating(bool value);
  // Marks the calling thread as the one running an update (or unmarks it).
  // Its exchanges wait out an exchange of another thread (as long as one
  // may take) instead of being refused: a status query from the script
  // thread must not break a flash transfer or a mode switch halfway. While
  // the updating flag is set, exchanges of every other thread are refused.
  void setPriorityThread(bool callingThread);
  // The cancellation flag of the most recently queued result fetch; touched
  // only under the output lock. clearPendingFetchFlag withdraws `own` only
  // when it is still the registered one.
  void setPendingFetchFlag(bool* cancelled);
  void clearPendingFetchFlag(bool* own);
  // Reads a fetch's cancellation flag under the same lock.
  bool isFetchCancelled(const bool* cancelled) const;

  // Read-only views for diagnostics and tests.
  uint8_t getSequence() const;
  bool connectedFlag() const;
  StatusCache statusCache() const;
  const std::string& serialNumberText() const;

  // ---- enumeration and connection (connection.cpp) ----
  // Initialises hidapi. Once per process, before any thread lists or opens
  // a box: left to itself it initialises lazily and unguarded.
  static bool initHidapi();
  static hid_device_info* hid_enumerate_kestrin();
  static int getBoxType(const hid_device_info* info);
  static std::string listBoxes();
  static unsigned int availableBoxes();
  hid_device* connectPath(const hid_device_info* info);
  int connectBox(const char* serial);
  int connectBox();
  int reconnect();
  bool isConnected();
  std::string getSerialNumber();
  bool hardReconnect();

  // ---- status and mode commands (status.cpp) ----
  bool isBusy(bool* transportBusy = nullptr);
  // The busy query where a failure must not pass for an idle box: 1 busy,
  // 0 idle, -1 no answer (a collision, told through transportBusy, or a
  // failure, which counts against the connection as in isConnected).
  int queryBusy(bool* transportBusy);
  int getBootMode();
  bool setBootMode(bool bootLoader);
  void reboot();
  int getType() const;
  bool isInBootLoader();
  void bootFirmware();
  int getBootLoaderVersion();
  int getFirmwareVersion();
  std::string getInfos() const;

  // ---- envelopes (envelope.cpp) ----
  static uint64_t estimatedSize(uint64_t n);
  // The plaintext length of an envelope, counted from its text without
  // decoding it; false when the text breaks the envelope rules.
  static bool envelopePlainLength(const std::string& envelope, uint64_t* length);
  bool aesDecrypt(const std::string& envelope, unsigned char* out,
                  unsigned int* length);
  bool aesEncryptToString(const std::string& plain, std::string& envelope);
  void setAnswer(std::string& input, std::string& output);
  void getAnswer(std::string& input, std::string& output);

  // ---- key fetch (key.cpp) ----
  bool initCryptKey();

  // ---- procedure upload (lua.cpp) ----
  bool runLua(const unsigned char* script, uint32_t length,
              bool* transportBusy = nullptr);
  bool processProcedure(const std::string& envelope, bool live,
                        bool* transportBusy = nullptr);
  void flashLua(const unsigned char* script, uint32_t length);
  bool setLuaAutoRunStatus(bool enable);

  // ---- output capture (output.cpp) ----
  int fetchStdOut(bool* transportBusy, bool discard);
  // `overflowed` tells whether output was dropped at the limit since the
  // last hand-over.
  std::string returnBuffer(bool* overflowed = nullptr);
  // keepCutCharacter: a UTF-8 character whose last bytes have not come yet
  // stays in the buffer for the next hand-over.
  std::string returnLiveBuffer(bool keepCutCharacter = false,
                               bool* overflowed = nullptr);
  // Whether the buffer the next fetch fills has reached the limit.
  bool outputFull() const;
  // Empties (and wipes) both buffers.
  void clearOutputBuffers();
  static void editMap(std::map<std::string, std::string>* map, std::string key,
                      std::string value);
  static void trim(char* text);

  // ---- termination (termination.cpp) ----
  bool terminateLua();
  // What terminateLua's retries and polls sleep at most (its own deadline
  // adds the exchange allowance).
  static constexpr unsigned int kTerminateSleepsMs = (21 + 12) * 100;

  // ---- flash transfer (flash.cpp) ----
  bool write50ByteOfFirmwareToKestrinMemory(unsigned int index,
                                            const unsigned char* data,
                                            int length);
  bool write2048ByteFirmwareToKestrinMemory(const unsigned char* block,
                                            int length);
  bool flashDataChooser(int block, int target);
  bool flashData(const unsigned char* image, unsigned int length, int target);
  // Whether an image of this length fits the 256 block numbers.
  static bool imageFitsFlash(uint64_t length);

  // ---- mode switching and update sequences (update.cpp) ----
  bool switchToBootloader();
  bool switchToFirmware();
  bool switchOperationMode(bool toFirmware);
  int updateFirmware(const std::string& envelope, unsigned int expectedSize);
  int updateBootLoader(const std::string& envelope, unsigned int expectedSize,
                       bool switchToFirmwareAfter);
  // What an update can tell of an image without the box or its key: 0 when
  // it may be written into the area of `target` (0 firmware, else
  // bootloader), else the code that update would end with (1 or 8).
  static int checkUpdateImage(const std::string& envelope,
                              unsigned int expectedSize, int target);

 private:
  // Claims the transport guard, waiting for a running exchange to end; only
  // for handle hand-over, never for an exchange.
  void claimGuardForHandover();
  // Closes the current handle (if any) under the guard and installs `next`.
  // Returns false (and closes `next`) once the object has been released.
  bool replaceHandle(hid_device* next);
  void storeStatus(const StatusCache& status);
  // Stores a liveness verdict made on the handle of `generation`.
  void recordConnectionVerdict(uint32_t generation, bool outcome);
  // Claims the guard for one exchange: false when another exchange is under
  // way (or a hand-over waits), after a short wait on the priority thread.
  bool claimGuardForExchange();

  hid_device* handle;
  std::atomic<bool> terminating;
  bool* pendingFetchFlag;             // under outputLock
  std::atomic<bool> closing;
  std::atomic<bool> inExchange;       // the transport guard
  std::atomic<int> handoversWaiting;  // claimants of the guard that wait for it
  std::atomic<uint32_t> handleGeneration;  // counts hand-overs, under the guard
  std::atomic<uint64_t> statusWord;   // statusKnown and the three cached values, packed
  std::atomic<bool> connected;
  std::atomic<bool> locked;
  std::atomic<unsigned int> usbTimeout;
  std::string serialNumber;
  std::atomic<int32_t> boxType;
  std::atomic<bool> liveScript;
  std::string liveOutput;             // under outputLock
  std::string output;                 // under outputLock
  bool outputOverflow;                // under outputLock
  bool liveOutputOverflow;            // under outputLock
  unsigned char cryptKey[16];
  // Set by a successful key fetch only: without the box's own key no
  // envelope is opened or sealed (the all-zero key is no secret).
  std::atomic<bool> keyFetched;
  uint8_t sequence;                   // only while the guard is held
  // Only while the guard is held: a request went unanswered within the
  // read time-out, so its answer may still come (replyOwed); the last wait
  // for such an answer saw none (boxSilent).
  bool replyOwed;
  bool boxSilent;
  std::atomic<FlashProgressCallback> flashProgressCallback;
  std::atomic<bool> released;
  std::atomic<bool> updating;
  std::atomic<std::thread::id> priorityThread;
  mutable std::mutex outputLock;
  // Held for a whole output fetch, exchanges and store: two fetches whose
  // exchanges interleaved would store the box's output out of order.
  std::mutex fetchLock;
  // Woken when close begins or the object is released.
  std::mutex waitLock;
  std::condition_variable waitEnded;
};

#endif  // KESTRIN_DEVICE_KESTRIN_H
