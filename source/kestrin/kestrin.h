// The device class: one object stands for one Kestrin box.
//
// Everything said to a box is one 64-byte output report answered by one
// 64-byte input report (protocol.h), through its transport (transport.h:
// handle, guard, sequence, owed answer). What it knows of the box between
// exchanges is its box state (box_state.h), the script's output its own
// object (output.h). The operations are units given those (status.h,
// envelope.h, key.h, upload.h, termination.h, flash.h, update.h); this
// class is the facade the binding calls, and keeps the connection
// (connection.cpp) and the flags the workers share. It knows nothing of
// JavaScript. Each group of methods below names the unit that does it.
#ifndef KESTRIN_DEVICE_KESTRIN_H
#define KESTRIN_DEVICE_KESTRIN_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/box_state.h"
#include "kestrin/call_deadline.h"
#include "kestrin/codes.h"
#include "kestrin/guard_hold.h"
#include "kestrin/output.h"
#include "kestrin/progress.h"
#include "kestrin/protocol.h"
#include "kestrin/result.h"
#include "kestrin/termination.h"
#include "kestrin/transport.h"

struct hid_device_;
typedef struct hid_device_ hid_device;
struct hid_device_info;

class kestrin {
 public:
  using Result = kestrin_device::Result;
  // What an update reports while it runs (progress.h).
  using UpdateProgress = kestrin_device::UpdateProgress;
  using UpdateProgressCallback = kestrin_device::Progress::Callback;
  typedef void (*FlashProgressCallback)(unsigned int percent);

  // The cached status, always read and written as one whole.
  using StatusCache = kestrin_device::StatusCache;

  // Script output each of the two buffers keeps; past it a fetch drops what
  // it reads and marks the buffer as overflowed until its next hand-over.
  static constexpr std::size_t kMaxOutputBytes = kestrin_device::ScriptOutput::kMaxOutputBytes;

  // An unconnected object for the box with this serial (connectBox opens
  // it); asks nothing. The destructor closes the handle and wipes the key
  // and both buffers: only once no other thread uses the object (the
  // binding shares it through std::shared_ptr).
  explicit kestrin(const char* serial);
  ~kestrin();
  kestrin(const kestrin&) = delete;
  kestrin& operator=(const kestrin&) = delete;

  // Threads and blocking, for every method below unless it says otherwise:
  // any thread may call it (the script thread and the addon's worker threads
  // share one object); what touches the box is one or more exchanges, each
  // under the transport guard, so two threads never talk to the box at once:
  // an exchange that meets another is refused (Result::collided) instead of
  // waiting. One exchange blocks for at most one
  // blocked write (1 s) and two read time-outs (getUSBTimeout, 2 s), usually
  // a millisecond or two. Nothing here blocks past the calling thread's
  // CallDeadline. Methods that ask nothing of the box never block.

  // ---- transport and shared flags (device.cpp) ----
  // Resets every per-box state to the values a new object starts with (no
  // handle, not connected, unlocked); not while others use the object.
  void init();
  // One exchange: sends the 64-byte request `out`, reads the answer into
  // `in` (read its fields only after ok). ok when the box answered with its
  // OK status; collided for a refused guard or a deadline passed (nothing
  // sent); notConnected without a handle; noAnswer for a failed write or
  // read (the connection then counts as lost), a short report or a
  // time-out; refused for another status.
  Result lowLevelCommunication(unsigned char* out, unsigned char* in);
  // Whether the box's status byte says OK.
  static bool evaluateStatusToBool(int status);
  // The locked flag: a procedure or update of this object runs or awaits
  // collection. Set and cleared by the binding (LockHold) and by
  // terminateLua; an atomic read or write, never blocks.
  bool isLocked() const;
  void setLocked(bool value);
  // Whether the last procedure uploaded was a live one.
  bool isLiveScript() const;
  // Waits `milliseconds` unless close begins or the object is released
  // first, which end the wait at once. True when the whole time passed.
  // Blocks the calling thread (a worker's) for up to that long.
  bool waitUnlessEnded(unsigned int milliseconds);
  // The read time-out of one exchange (2000 ms unless set).
  unsigned int getUSBTimeout() const;
  void setUSBTimeout(unsigned int milliseconds);
  // Called with the percentage after each flashed block, on the flashing thread.
  void registerCallbackFirmwareFlash(FlashProgressCallback callback);
  // Every report of an update (the phases too); replaces the one above.
  void registerCallbackFirmwareFlash(UpdateProgressCallback callback);
  void registerCallbackFirmwareFlash(std::nullptr_t);

  // The script layer lets go of this object (close, a new connectBox,
  // reclamation) while workers may still hold it: the handle is closed at
  // once under the transport guard, so the box can be opened anew, and the
  // object never opens a box again. Later exchanges fail as on a closed
  // device. Waits for a running exchange to end (at most one exchange).
  void release();
  bool isReleased() const;

  // Flags the script layer and the workers share; atomic, never block.
  bool isClosing() const;
  // Set by close for its attempt (waking waitUnlessEnded); cleared again
  // when close gives up.
  void setClosing(bool value = true);
  // True while terminateLua runs.
  bool isTerminating() const;
  // True from updateBox to its callback (a LockHold of kind kUpdate).
  bool isUpdating() const;
  void setUpdating(bool value);
  // Marks the calling thread as the one running an update (or unmarks it).
  // Its exchanges wait out an exchange of another thread (as long as one
  // may take) instead of being refused: a status query from the script
  // thread must not break a flash transfer or a mode switch halfway. While
  // the updating flag is set, exchanges of every other thread are refused.
  void setPriorityThread(bool callingThread);
  // A queued result fetch as a termination sees it: terminateLua cancels
  // the one registered last. Registering one makes the earlier one safe
  // from cancellation; what was cancelled stays so.
  using FetchTicket = kestrin_device::ScriptOutput::FetchTicket;
  FetchTicket registerPendingFetch();
  // Whether a termination has cancelled the fetch of `ticket`.
  bool isFetchCancelled(const FetchTicket& ticket) const;
  // Withdraws `ticket` (no termination reaches it afterwards) and tells, as
  // the final answer, whether one cancelled it.
  bool withdrawPendingFetch(const FetchTicket& ticket);

  // Read-only views for diagnostics and tests; the sequence counter is only
  // meaningful on a quiet object.
  uint8_t getSequence() const;
  bool connectedFlag() const;
  StatusCache statusCache() const;
  const std::string& serialNumberText() const;

  // ---- enumeration and connection (connection.cpp) ----
  // Initialises hidapi: true on success. Once per process, before any thread
  // lists or opens a box: left to itself it initialises lazily and unguarded.
  static bool initHidapi();
  // Every box of the known identifier pairs, in the table's order (the
  // caller frees the list with hid_free_enumeration); enumeration only.
  static hid_device_info* hid_enumerate_kestrin();
  // The box type of an enumerated box's pair, box_type::kUnknown if none.
  static int getBoxType(const hid_device_info* info);
  // The same for a bare pair (a box that plug events tell of).
  static int boxTypeOf(unsigned short vendorId, unsigned short productId);
  // The serial text the listing shows for a box with this serial string;
  // false when the listing shows no entry for it (none, or not faithful).
  static bool listedSerial(const wchar_t* serial, std::string& text);
  // One box of a listing: its serial as listed, its type, whether it could
  // not be opened just now.
  struct ListedBox {
    std::string serial;
    int type = kestrin_codes::box_type::kUnknown;
    bool inUse = false;
  };
  // Every box with a faithful serial; each is opened and closed once to tell
  // whether it is in use. Milliseconds.
  static std::vector<ListedBox> listedBoxes();
  // The same as the text "serial,type,inUse;" per box.
  static std::string listBoxes();
  // How many boxes could be opened now.
  static unsigned int availableBoxes();
  // Opens the enumerated box (nullptr on failure) and records its type; the
  // caller installs the handle.
  hid_device* connectPath(const hid_device_info* info);
  // Opens the box with this serial and, if it runs a script, stops it
  // (terminateLua: up to 3.3 s plus exchanges). A connect:: code (0 to 3).
  int connectBox(const char* serial);
  // The same for the serial this object was made for.
  int connectBox();
  // Closes the handle, then connectBox(): a connect:: code.
  int reconnect();
  // One status exchange: false once the box failed to answer (and from then
  // on without asking, until a new handle); a collision counts as connected.
  // Fills the status cache, and reads output the box says is pending.
  bool isConnected();
  // The box's own serial (12 characters at most); the serial this object was
  // made for while another exchange holds the guard; "No Box" when it does not answer.
  std::string getSerialNumber();
  // Reconnects after a restart: up to 20 tries, 500 ms apart, each followed
  // by 4 steady checks 500 ms apart. Blocks (a worker) for up to about 50 s;
  // true once the box answers steadily; false at once when released.
  bool hardReconnect();

  // ---- status and mode commands (status.h) ----
  // One status exchange: the exchange's result; after ok, `busy` tells
  // whether the box runs a script (false after anything else).
  Result isBusy(bool& busy);
  // The busy query where a failure must not pass for an idle box: as
  // isBusy, but a failure counts against the connection as in isConnected.
  // A query the box did not answer (time-out, refusal, failed read) is asked
  // again up to `unansweredRetries` times, at once: the next exchange first
  // waits out an answer that is only late. A collision ends it at once.
  Result queryBusy(bool& busy, int unansweredRetries = 0);
  // What the workers that wait for a script allow a status query that got
  // no answer: a lost or late answer costs one more query, a box that stays
  // silent about 8 s (three read time-outs and the wait for a late answer).
  static constexpr int kUnansweredStatusRetries = 2;
  // The one-byte queries, one method per KESTRIN_QUERY row of commands.def
  // (getBootMode among them). One exchange each.
#define KESTRIN_QUERY(method, constant, noAnswer) int method();
#include "kestrin/commands.def"
#undef KESTRIN_QUERY
  // Which program starts after the next reboot; the exchange's result.
  Result setBootMode(bool bootLoader);
  // Restarts the box (the connection drops: hardReconnect follows), and
  // marks the status cache stale. One exchange.
  void reboot();
  // The type of the pair the box was connected by; no exchange.
  int getType() const;
  // From the status cache (unless a restart came after it), else one
  // exchange; false also when it failed.
  bool isInBootLoader();
  // Tells a running bootloader to start the firmware, and marks the status
  // cache stale. One exchange.
  void bootFirmware();
  // From the status cache (unless a restart came after it), else one or two
  // exchanges: the version, or version::kOtherMode / kNoAnswer.
  int getBootLoaderVersion();
  int getFirmwareVersion();
  // The status cache as a small JSON text; no exchange.
  std::string getInfos() const;

  // ---- envelopes (envelope.h) ----
  // Pure computations on envelope texts and the key in the object; they ask
  // nothing of the box and never block.
  // The base64 length of n bytes, as callers estimate it.
  static uint64_t estimatedSize(uint64_t n);
  // The plaintext length of an envelope, counted from its text without
  // decoding it; false when the text breaks the envelope rules.
  static bool envelopePlainLength(const std::string& envelope, uint64_t* length);
  // Opens an envelope into `out` (capacity *length, the plaintext length
  // written back). False without the box's key, for a text that breaks the
  // rules or does not fit, or when the cipher failed.
  bool aesDecrypt(const std::string& envelope, unsigned char* out, unsigned int* length);
  // Seals `plain` under the box's key with a fresh counter block. False
  // without the key or when random bytes or the cipher failed.
  bool aesEncryptToString(const std::string& plain, std::string& envelope);

  // ---- key fetch (key.h) ----
  // Fetches the box's key; true when it was handed out. A busy box is
  // stopped up to three times (each terminateLua up to 3.3 s, then 200 ms).
  bool initCryptKey();

  // ---- procedure upload (upload.h) ----
  // Sends a plain script in 50-byte chunks: ok when every chunk was taken
  // (also for length 0: nothing sent), else the result of the chunk that
  // failed, after which nothing more is sent; badLength for a length
  // without a script.
  Result runLua(const unsigned char* script, uint32_t length);
  // Opens the envelope, empties both output buffers and uploads the script:
  // runLua's result, or badEnvelope (nothing sent). Marks the script live
  // or not. Called by the upload worker; as many exchanges as chunks.
  Result processProcedure(const std::string& envelope, bool live);

  // ---- output capture (output.h) ----
  // Up to 50 output exchanges, the bytes appended to the result or live
  // buffer (dropped when `discard`), behind the output of an earlier
  // fetch's answer that came late. ok, with `more` telling whether the box
  // still holds output; collided when it met another exchange, another
  // fetch or the hand-over that released the object; else the failed
  // exchange's result. What was read is kept either way. One fetch at a
  // time per object: another one collides.
  Result fetchStdOut(bool discard, bool* more = nullptr);
  // Reads and drops what the box holds before a new script: true only when
  // the box said it holds nothing more. A failed exchange, or 50 replies
  // that all say more follows, leave output on the box that the next result
  // would carry: false.
  bool clearBoxOutput();
  // Seals the result buffer and empties it; '' when sealing failed (the
  // output then stays). `overflowed` tells whether output was dropped at the
  // limit since the last hand-over.
  std::string returnBuffer(bool* overflowed = nullptr);
  // Hands over the live buffer as plain text. keepCutCharacter: a UTF-8
  // character whose last bytes have not come yet stays for the next one.
  std::string returnLiveBuffer(bool keepCutCharacter = false, bool* overflowed = nullptr);
  // Whether the buffer the next fetch fills has reached the limit.
  bool outputFull() const;
  // Empties (and wipes) both buffers.
  void clearOutputBuffers();

  // ---- termination (termination.h) ----
  // Stops a running script: cancels the pending result fetch, sends the stop
  // (up to 21 retries after collisions, 100 ms apart) and polls until the
  // box is idle (12 polls, 100 ms apart), then unlocks (unless an update
  // runs) and drops what the script printed. True when the box was seen
  // idle; false when it stayed busy or stopped answering (unlocked then
  // too). Blocks up to kTerminateSleepsMs plus exchanges.
  bool terminateLua();
  // What terminateLua's retries and polls sleep at most (its own deadline
  // adds the exchange allowance).
  static constexpr unsigned int kTerminateSleepsMs = kestrin_device::termination::kSleepsMs;

  // ---- flash transfer (flash.h) ----
  // Called on the update's thread. Each answers ok when the box took it
  // all, badLength (nothing sent) for a size it cannot take, else the
  // result of the exchange that failed (nothing more is sent).
  // One 50-byte piece of a block.
  Result write50ByteOfFirmwareToKestrinMemory(unsigned int index, const unsigned char* data,
                                              int length);
  // One 2048-byte block as 41 pieces.
  Result write2048ByteFirmwareToKestrinMemory(const unsigned char* block, int length);
  // Commits the sent block as block number `block` of the area of `target`
  // (a flash_target::).
  Result flashDataChooser(int block, int target);
  // Writes a whole image into the area of `target`, block by block, waiting
  // while the box writes each (5 s at most per block, then failed). About
  // 17 s for the largest image at USB full speed.
  Result flashData(const unsigned char* image, unsigned int length, int target);
  // Whether an image of this length fits the 256 block numbers.
  static bool imageFitsFlash(uint64_t length);

  // ---- mode switching and update sequences (update.h) ----
  // Called on the update's thread. Each restart is followed by hardReconnect,
  // so each may block for up to about 50 s on a box that does not come back.
  // Brings the box into its bootloader, or its firmware; true when it runs
  // there, as a status reply (or the mode query) after the restart tells.
  bool switchToBootloader();
  bool switchToFirmware();
  // Either of the two; to the firmware it also sets the boot mode back.
  bool switchOperationMode(bool toFirmware);
  // The update sequences: ok when written (and the box back where the
  // sequence aims), notConnected, badEnvelope, badLength (the size given
  // does not match, or the image does not fit), or failed (a mode switch,
  // command, transfer or reconnection). Every size is checked before the
  // box is changed; the plaintext lives only until it is written.
  Result updateFirmware(const std::string& envelope, unsigned int expectedSize);
  Result updateBootLoader(const std::string& envelope, unsigned int expectedSize,
                          bool switchToFirmwareAfter);
  // What an update can tell of an image without the box or its key: ok when
  // it may be written into the area of `target` (a flash_target::), else
  // what the update would end with (badEnvelope or badLength). Never blocks.
  static Result checkUpdateImage(const std::string& envelope, unsigned int expectedSize,
                                 int target);

  // ---- the rest of the class's published interface (kept_interface.cpp) ----
  // Kept for native code built on the class; none asks anything of the box.
  // The box's status byte unchanged.
  static int evaluateStatus(int status);
  // Do nothing; setLuaAutoRunStatus answers false.
  void flashLua(const unsigned char* script, uint32_t length);
  bool setLuaAutoRunStatus(bool enable);
  // The script methods encrypt and decrypt: leave `output` empty.
  void setAnswer(std::string& input, std::string& output);
  void getAnswer(std::string& input, std::string& output);
  // Text helpers: sets `key` to `value` in the map; trims white space at
  // both ends in place.
  static void editMap(std::map<std::string, std::string>* map, std::string key, std::string value);
  static void trim(char* text);

 private:
  // What an update asks of the connection this class keeps.
  class UpdateConnection;

  // Closes the current handle (if any) under the guard and installs `next`.
  // Returns false (and closes `next`) once the object has been released.
  bool replaceHandle(hid_device* next);
  // Stores a liveness verdict made on the handle of `generation`.
  void recordConnectionVerdict(uint32_t generation, bool outcome);

  // Set before the transport lets go of its handle: the output and the
  // waits read it.
  std::atomic<bool> released;
  // The status cache, the key, the box type, the lock and script flags.
  kestrin_device::BoxState state;
  // The result and live buffers, the late answer, the pending fetch.
  kestrin_device::ScriptOutput output;
  // The handle, the guard, the sequence and the owed answer; closed first
  // when the object goes.
  kestrin_device::Transport transport;
  kestrin_device::Progress progress;
  std::string serialNumber;
  // Woken when close begins or the object is released.
  std::mutex waitLock;
  std::condition_variable waitEnded;
  std::atomic<bool> closing;
};

#endif  // KESTRIN_DEVICE_KESTRIN_H
