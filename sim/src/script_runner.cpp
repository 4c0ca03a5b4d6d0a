// The box's Lua interpreter: one state per run, on a thread of its own, in a
// sandbox (no files, no processes, no modules, no debug access, text chunks
// only, bounded memory). print feeds the box's output queue and blocks while
// it is full; sleep(ms) waits; a stop request ends the run promptly wherever
// it is, through a count hook and the wake-ups of print and sleep.
#include "script_runner.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "box_core.h"
#include "clock.h"
#include "injection.h"

namespace sim {
namespace detail {
namespace {

// A Lua error leaves by longjmp, over every frame between the raise and the
// protected call. The thread sanitizer keeps a call stack of its own, popped
// only by the instrumented functions' own returns: each frame a longjmp
// jumps over stays on it, and as the box's script threads run script after
// script, it and the stack traces recorded from it grow without end (some
// gigabytes in a ten-minute soak). The functions that Lua calls and that may
// raise are therefore left out of that instrumentation; what they call is
// instrumented as usual, and returns before any raise.
#if defined(__clang__)
#if __has_feature(thread_sanitizer)
#define SIM_MAY_RAISE_LUA_ERROR __attribute__((disable_sanitizer_instrumentation))
#endif
#elif defined(__SANITIZE_THREAD__)
#define SIM_MAY_RAISE_LUA_ERROR __attribute__((no_sanitize_thread))
#endif
#ifndef SIM_MAY_RAISE_LUA_ERROR
#define SIM_MAY_RAISE_LUA_ERROR
#endif

constexpr int kHookInstructions = 1000;
constexpr int kWorkUnitsPerHook = 10;
constexpr size_t kBytesPerWorkUnit = 4096;
const char kStopped[] = "terminated";

ScriptRun* runOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<ScriptRun*>(ud);
}

// Once stopped, every instruction raises, so that no pcall in the script can
// keep it alive.
SIM_MAY_RAISE_LUA_ERROR void stopHook(lua_State* L, lua_Debug*) {
  if (runOf(L)->stopRequested()) {
    lua_sethook(L, stopHook, LUA_MASKCOUNT, 1);
    luaL_error(L, kStopped);
  }
  // Under virtual time a script that computes takes time too, so that a
  // host waiting on a time-out still sees it pass (nothing in real time):
  // ten units of work per hook, about what a box's small processor takes for
  // that many instructions, and one per 4 KiB its memory grew by since the
  // last hook (a single instruction may build a long string). Spent as a
  // sleep of the box, so that a stop cuts it short.
  const auto units = static_cast<kestrin_clock::Duration::rep>(
      kWorkUnitsPerHook + runOf(L)->takeGrowth() / kBytesPerWorkUnit);
  const kestrin_clock::Duration cost = clock().workCost() * units;
  if (cost > kestrin_clock::Duration::zero() &&
      !runOf(L)->spend(std::chrono::duration<double, std::milli>(cost).count())) {
    lua_sethook(L, stopHook, LUA_MASKCOUNT, 1);
    luaL_error(L, kStopped);
  }
}

[[noreturn]] SIM_MAY_RAISE_LUA_ERROR void raiseStopped(lua_State* L) {
  lua_sethook(L, stopHook, LUA_MASKCOUNT, 1);
  luaL_error(L, kStopped);
  std::abort();  // luaL_error does not return
}

// load, restricted to text chunks.
SIM_MAY_RAISE_LUA_ERROR int safeLoad(lua_State* L) {
  const int n = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  if (n >= 2)
    lua_pushvalue(L, 2);
  else
    lua_pushnil(L);
  lua_pushliteral(L, "t");
  if (n >= 4) lua_pushvalue(L, 4);
  lua_call(L, n >= 4 ? 4 : 3, LUA_MULTRET);
  return lua_gettop(L) - n;
}

void keepOnly(lua_State* L, const char* libName, lua_CFunction open,
              std::initializer_list<const char*> names) {
  luaL_requiref(L, libName, open, 0);
  lua_newtable(L);
  for (const char* name : names) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, libName);
  lua_pop(L, 1);
}

// The threads that run scripts. A run goes to an idle thread, or to a new
// one when none is idle (so a run never waits behind another); a thread
// idle for a few seconds of real time ends. Lives for the whole process and
// is never destroyed: its idle threads may still be waiting when it exits.
class ScriptThreads {
 public:
  static ScriptThreads& get() {
    static ScriptThreads* threads = new ScriptThreads;
    return *threads;
  }

  void run(std::function<void()> job) {
    std::lock_guard<std::mutex> l(m_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_) {
      std::thread(&ScriptThreads::serve, this).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(l, std::chrono::seconds(5), [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

}  // namespace

struct ScriptApi {
  SIM_MAY_RAISE_LUA_ERROR static int print(lua_State* L) {
    const int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i) {
      if (i > 1) luaL_addchar(&b, '\t');
      luaL_tolstring(L, i, nullptr);
      luaL_addvalue(&b);
    }
    luaL_addchar(&b, '\n');
    luaL_pushresult(&b);
    size_t len = 0;
    const char* text = lua_tolstring(L, -1, &len);
    ScriptRun* run = runOf(L);
    if (!run->box_->putOutput(*run, text, len)) raiseStopped(L);
    return 0;
  }

  SIM_MAY_RAISE_LUA_ERROR static int sleep(lua_State* L) {
    const lua_Number ms = luaL_checknumber(L, 1);
    ScriptRun* run = runOf(L);
    if (ms > 0 && !run->box_->sleepFor(*run, double(ms))) raiseStopped(L);
    if (run->stopRequested()) raiseStopped(L);
    return 0;
  }
};

void* ScriptRun::allocate(void* ud, void* ptr, size_t oldSize, size_t newSize) {
  ScriptRun* run = static_cast<ScriptRun*>(ud);
  if (ptr == nullptr) oldSize = 0;  // then oldSize only tells the kind of object
  if (newSize == 0) {
    std::free(ptr);
    run->memoryUsed_ -= oldSize;
    return nullptr;
  }
  if (newSize > oldSize && run->memoryUsed_ - oldSize + newSize > kMemoryCap) return nullptr;
  // Lua copes with a refused growth anywhere (a shrink must not fail).
  if (newSize > oldSize && injectedFailure(Call::LuaAlloc)) return nullptr;
  void* p = std::realloc(ptr, newSize);
  if (p) {
    run->memoryUsed_ = run->memoryUsed_ - oldSize + newSize;
    if (newSize > oldSize) run->growth_ += newSize - oldSize;
  }
  return p;
}

ScriptRun::ScriptRun(BoxCore* box, std::string source) : box_(box), source_(std::move(source)) {}

ScriptRun::~ScriptRun() { join(); }

bool ScriptRun::spend(double ms) { return box_->sleepFor(*this, ms); }

void ScriptRun::start() {
  clock_ = &clock();
  clock_->reserve();
  finish_ = std::make_shared<Finish>();
  ScriptThreads::get().run([this, finish = finish_] {
    main();  // the last touch of this run
    std::lock_guard<std::mutex> l(finish->m);
    finish->done = true;
    finish->cv.notify_all();
  });
}

void ScriptRun::join() {
  if (!finish_) return;
  std::unique_lock<std::mutex> l(finish_->m);
  finish_->cv.wait(l, [&] { return finish_->done; });
}

void ScriptRun::main() {
  clock_->adopt();
  lua_State* L = lua_newstate(&ScriptRun::allocate, this);
  if (L) {
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
    luaL_requiref(L, LUA_COLIBNAME, luaopen_coroutine, 1);
    lua_settop(L, 0);
    keepOnly(L, LUA_OSLIBNAME, luaopen_os, {"time", "clock", "date"});
    for (const char* name : {"dofile", "loadfile", "require", "package", "debug", "io"}) {
      lua_pushnil(L);
      lua_setglobal(L, name);
    }
    lua_getglobal(L, "load");
    lua_pushcclosure(L, safeLoad, 1);
    lua_setglobal(L, "load");
    lua_register(L, "print", &ScriptApi::print);
    lua_register(L, "sleep", &ScriptApi::sleep);
    lua_sethook(L, stopHook, LUA_MASKCOUNT, kHookInstructions);

    int rc = luaL_loadbufferx(L, source_.data(), source_.size(), "=script", "t");
    if (rc == LUA_OK) rc = lua_pcall(L, 0, 0, 0);
    if (rc != LUA_OK && !stopRequested()) {
      // Built outside the script's state: its memory may be exhausted.
      std::string message;
      if (lua_isstring(L, -1)) {
        size_t len = 0;
        const char* text = lua_tolstring(L, -1, &len);
        message.assign(text, len);
      } else {
        message = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
      }
      lua_close(L);
      L = nullptr;
      message += '\n';
      box_->putOutput(*this, message.data(), message.size());
    }
    if (L) lua_close(L);
  }
  box_->scriptEnded(*this);
  clock_->leave();
}

}  // namespace detail
}  // namespace sim
