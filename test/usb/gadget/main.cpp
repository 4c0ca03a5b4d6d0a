// kestrin-gadget: a virtual box (sim::Box, the model the in-process tests use)
// served as a real USB HID device through the kernel's HID gadget function.
//
//   kestrin-gadget --name NAME --udc dummy_udc.0 [--serial S | --no-serial]
//                  [--ids 0483:5750] [--key 32HEX] [--firmware V] [--bootloader V]
//                  [--program firmware|bootloader] [--reboot-ms N] [--flash-ms N]
//
// Control: one command per line on standard input, one answer line on
// standard output ("ok ..." or "error ..."); "ready {...}" first once the box
// is on the bus. End of input is "quit": the box leaves the bus and its
// configfs tree is removed. Diagnostics go to standard error.
//
//   state                       ok {"bound":1,"enumerations":N,"program":"firmware",...}
//   key                         ok <32 hex digits>
//   unplug | replug             power off / power cycle (a disconnect / a new enumeration)
//   restart firmware|bootloader away for the reboot time, then back running that program
//   ids VID:PID                 off the bus, then back presenting that identifier pair
//   fault NAME=VALUE ...        replaces the box's faults (names as in sim::Faults; for the
//                               write time-out of a box that takes no reports, use hold)
//   clear                       removes every fault
//   hold on|off                 stop / resume taking reports from the bus
//   requests [clear]            ok {"total":N,"byCommand":{"27":n,...},"firstAt":{...},
//                                   "commands":[27,...],"lastAt":{...}}
//   script LUA                  the box runs LUA (one line) as if it had been uploaded
//   quit
#include <signal.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge.h"
#include "sim.h"
#include "usb_function.h"

namespace {

using gadget::Bridge;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "kestrin-gadget: %s\n", why.c_str());
  std::printf("error %s\n", why.c_str());
  std::exit(2);
}

bool parseIds(const std::string& s, uint16_t* vid, uint16_t* pid) {
  unsigned v = 0, p = 0;
  char extra = 0;
  if (std::sscanf(s.c_str(), "%x:%x%c", &v, &p, &extra) != 2 || v > 0xffff || p > 0xffff)
    return false;
  *vid = uint16_t(v);
  *pid = uint16_t(p);
  return true;
}

bool parseKey(const std::string& s, std::array<uint8_t, 16>* key) {
  if (s.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned b = 0;
    if (std::sscanf(s.substr(2 * i, 2).c_str(), "%2x", &b) != 1) return false;
    (*key)[i] = uint8_t(b);
  }
  return true;
}

long number(const std::string& s, const std::string& what) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 0);
  if (s.empty() || *end) usage("not a number for " + what + ": " + s);
  return v;
}

// Every field of sim::Faults, by its name.
using FaultSetter = std::function<void(sim::Faults&, long)>;
const std::map<std::string, FaultSetter>& faultFields() {
  static const std::map<std::string, FaultSetter> fields = {
      {"latencyMs", [](sim::Faults& f, long v) { f.latencyMs = unsigned(v); }},
      {"delayCommand", [](sim::Faults& f, long v) { f.delayCommand = int(v); }},
      {"delayMs", [](sim::Faults& f, long v) { f.delayMs = unsigned(v); }},
      {"statusCommand", [](sim::Faults& f, long v) { f.statusCommand = int(v); }},
      {"status", [](sim::Faults& f, long v) { f.status = int(v); }},
      {"statusCount", [](sim::Faults& f, long v) { f.statusCount = unsigned(v); }},
      {"stallCount", [](sim::Faults& f, long v) { f.stallCount = unsigned(v); }},
      {"stallCommand", [](sim::Faults& f, long v) { f.stallCommand = int(v); }},
      {"hidErrorAfter", [](sim::Faults& f, long v) { f.hidErrorAfter = int(v); }},
      {"shortWriteCount", [](sim::Faults& f, long v) { f.shortWriteCount = unsigned(v); }},
      {"shortReadCount", [](sim::Faults& f, long v) { f.shortReadCount = unsigned(v); }},
      {"lateReplyCount", [](sim::Faults& f, long v) { f.lateReplyCount = unsigned(v); }},
      {"lateReplyCommand", [](sim::Faults& f, long v) { f.lateReplyCommand = int(v); }},
      {"lateReplyMs", [](sim::Faults& f, long v) { f.lateReplyMs = unsigned(v); }},
      {"forcedBusy", [](sim::Faults& f, long v) { f.forcedBusy = v != 0; }},
      {"busyCount", [](sim::Faults& f, long v) { f.busyCount = unsigned(v); }},
      {"rebootNeverReturns", [](sim::Faults& f, long v) { f.rebootNeverReturns = v != 0; }},
  };
  return fields;
}

std::string stateJson(const sim::Box& box, const Bridge& bridge) {
  sim::BoxState s = box.state();
  std::ostringstream o;
  o << "{\"bound\":" << bridge.bound() << ",\"enumerations\":" << bridge.enumerations()
    << ",\"present\":" << s.present << ",\"program\":\""
    << (s.program == sim::Program::Firmware ? "firmware" : "bootloader")
    << "\",\"bootMode\":" << s.bootMode << ",\"busy\":" << s.busy
    << ",\"scriptRunning\":" << s.scriptRunning << ",\"outputPending\":" << s.outputPending
    << ",\"firmwareVersion\":" << s.firmwareVersion
    << ",\"bootLoaderVersion\":" << s.bootLoaderVersion << "}";
  return o.str();
}

// Counts per command, and when each command first and last reached the box
// (the model's clock, ms), for the benchmarks' transfer times.
std::string requestsJson(const sim::Box& box) {
  struct Seen {
    unsigned n = 0;
    double first = 0, last = 0;
  };
  std::map<int, Seen> byCommand;
  std::vector<sim::Request> log = box.requests();
  for (const auto& r : log) {
    Seen& s = byCommand[r.report[1]];
    if (s.n++ == 0) s.first = r.at;
    s.last = r.at;
  }
  std::ostringstream o;
  o.precision(15);
  o << "{\"total\":" << log.size() << ",\"byCommand\":{";
  const char* sep = "";
  for (const auto& [command, s] : byCommand) {
    o << sep << "\"" << command << "\":" << s.n;
    sep = ",";
  }
  o << "},\"firstAt\":{";
  sep = "";
  for (const auto& [command, s] : byCommand) {
    o << sep << "\"" << command << "\":" << s.first;
    sep = ",";
  }
  o << "},\"commands\":[";
  sep = "";
  for (const auto& r : log) {
    o << sep << int(r.report[1]);
    sep = ",";
  }
  o << "],\"lastAt\":{";
  sep = "";
  for (const auto& [command, s] : byCommand) {
    o << sep << "\"" << command << "\":" << s.last;
    sep = ",";
  }
  o << "}}";
  return o.str();
}

std::string hexKey(const std::array<uint8_t, 16>& key) {
  std::string out;
  char b[3];
  for (uint8_t v : key) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// One control command; false ends the program.
bool command(const std::string& line, sim::Box& box, Bridge& bridge, gadget::UsbFunction& usb) {
  std::istringstream in(line);
  std::string verb, arg;
  in >> verb;
  auto reply = [](const std::string& s) { std::printf("%s\n", s.c_str()); };
  if (verb.empty()) return true;
  if (verb == "quit") return false;
  if (verb == "state") {
    reply("ok " + stateJson(box, bridge));
  } else if (verb == "key") {
    reply("ok " + hexKey(box.key()));
  } else if (verb == "unplug") {
    box.unplug();
    reply("ok");
  } else if (verb == "replug") {
    box.replug();
    reply("ok");
  } else if (verb == "restart") {
    in >> arg;
    if (arg != "firmware" && arg != "bootloader")
      return reply("error restart firmware|bootloader"), true;
    box.restart(arg == "firmware" ? sim::Program::Firmware : sim::Program::BootLoader);
    reply("ok");
  } else if (verb == "fault") {
    sim::Faults f;
    while (in >> arg) {
      size_t eq = arg.find('=');
      auto field = faultFields().find(arg.substr(0, eq));
      char* end = nullptr;
      long v = eq == std::string::npos ? 0 : std::strtol(arg.c_str() + eq + 1, &end, 0);
      if (field == faultFields().end() || eq == std::string::npos || *end)
        return reply("error bad fault " + arg), true;
      field->second(f, v);
    }
    box.fault(f);
    reply("ok");
  } else if (verb == "ids") {
    // Another identity is another device to the host: off the bus (the model
    // loses power as with an unplug), new descriptors, back on.
    uint16_t vid = 0, pid = 0;
    in >> arg;
    if (!parseIds(arg, &vid, &pid)) return reply("error ids VID:PID"), true;
    box.unplug();
    while (bridge.bound()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string why;
    bool ok = usb.setIds(vid, pid, &why);
    box.replug();
    reply(ok ? "ok" : "error " + why);
  } else if (verb == "script") {
    std::string lua;
    std::getline(in, lua);
    box.startScript(lua);
    reply("ok");
  } else if (verb == "clear") {
    box.clearFaults();
    reply("ok");
  } else if (verb == "hold") {
    in >> arg;
    if (arg != "on" && arg != "off") return reply("error hold on|off"), true;
    bridge.hold(arg == "on");
    reply("ok");
  } else if (verb == "requests") {
    in >> arg;
    if (arg == "clear") box.clearRequests();
    reply("ok " + requestsJson(box));
  } else {
    reply("error unknown command " + verb);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  gadget::Identity id;
  sim::BoxOptions options;
  options.rebootMs = 300;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--name")
      id.name = value();
    else if (a == "--udc")
      id.udc = value();
    else if (a == "--serial")
      options.serial = value();
    else if (a == "--no-serial")
      options.hasSerial = false;
    else if (a == "--ids") {
      if (!parseIds(value(), &options.vendorId, &options.productId))
        usage("--ids wants VID:PID in hex");
    } else if (a == "--key") {
      if (!parseKey(value(), &options.key)) usage("--key wants 32 hex digits");
      options.randomKey = false;
    } else if (a == "--firmware")
      options.firmwareVersion = int(number(value(), a));
    else if (a == "--bootloader")
      options.bootLoaderVersion = int(number(value(), a));
    else if (a == "--program") {
      std::string p = value();
      if (p != "firmware" && p != "bootloader") usage("--program firmware|bootloader");
      options.program = p == "firmware" ? sim::Program::Firmware : sim::Program::BootLoader;
      options.bootMode = p == "bootloader";
    } else if (a == "--reboot-ms")
      options.rebootMs = unsigned(number(value(), a));
    else if (a == "--flash-ms")
      options.flashMs = unsigned(number(value(), a));
    else
      usage("unknown option " + a);
  }
  if (id.name.empty() || id.udc.empty()) usage("--name and --udc are required");
  id.vendorId = options.vendorId;
  id.productId = options.productId;
  id.hasSerial = options.hasSerial;
  id.serial = options.serial;

  std::shared_ptr<sim::Box> box = sim::plug(options);
  gadget::UsbFunction usb(id);
  std::string why;
  if (!usb.create(&why)) usage(why);
  Bridge bridge(box, usb);
  bridge.start();
  std::printf("ready {\"node\":\"%s\",\"path\":\"%s\"}\n", usb.node().c_str(), box->path().c_str());

  std::string line;
  while (std::getline(std::cin, line) && command(line, *box, bridge, usb)) {
  }
  bridge.stop();
  sim::reset();
  std::printf("ok bye\n");
  return 0;
}
