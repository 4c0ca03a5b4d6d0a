# Sources of the virtual box library and of its control addon.
{
  'variables': {
    'sim_library_sources': [
      'sim/src/placeholder.cpp',
    ],
    'sim_control_sources': [
      'sim/src/control_addon.cpp',
    ],
  },
}
