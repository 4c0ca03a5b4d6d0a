// The host executable on Windows. The addon imports Node-API (and libuv)
// from "node.exe", delay-loaded: at the first call this hook hands the
// loader the executable that loaded the addon, so that a host of another
// name (an Electron application) serves the imports as node.exe does.
#include <windows.h>

// After windows.h, whose types it uses.
#include <delayimp.h>

#include <cstring>

namespace {

FARPROC WINAPI LoadHost(unsigned notice, PDelayLoadInfo info) {
  if (notice != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  // Node built as a library (libnode.dll) exports them there instead.
  HMODULE host = GetModuleHandleW(L"libnode.dll");
  if (host == nullptr) host = GetModuleHandleW(nullptr);
  return reinterpret_cast<FARPROC>(host);
}

}  // namespace

// delayimp.h declares it with C linkage; the delay-load helper calls it.
PfnDliHook __pfnDliNotifyHook2 = LoadHost;
