# Sources of the virtual box library and of its control addon (whose
# benchmark hooks, sim/src/bench_hooks.cpp, binding.gyp adds for the project's
# own builds only).
{
  'variables': {
    'sim_library_sources': [
      'sim/src/registry.cpp',
      'sim/src/sim_clock.cpp',
      'sim/src/virtual_clock.cpp',
      'sim/src/injection.cpp',
      'sim/src/box_core.cpp',
      'sim/src/box_io.cpp',
      'sim/src/box_commands.cpp',
      'sim/src/script_runner.cpp',
      'sim/src/image.cpp',
      'sim/src/request_log.cpp',
      'sim/src/hidapi_shim.cpp',
      'sim/src/plug_feed.cpp',
      'sim/src/attachment.cpp',
    ],
    'sim_control_sources': [
      'sim/src/control_addon.cpp',
      'sim/src/raw_handle.cpp',
    ],
  },
}
