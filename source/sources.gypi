# Sources of the addon: the device class (also built into the native tests
# and the fuzz harnesses, which attach their own boxes), the system's hidapi
# behind it (the addon's only) and the script binding. binding.gyp builds the
# targets from these lists; the Makefile's plain compiler rules read them too.
{
  'variables': {
    'kestrin_device_sources': [
      'source/kestrin/hid_calls.cpp',
      'source/kestrin/transport.cpp',
      'source/kestrin/device.cpp',
      'source/kestrin/box_state.cpp',
      'source/kestrin/clock.cpp',
      'source/kestrin/call_deadline.cpp',
      'source/kestrin/connection.cpp',
      'source/kestrin/status.cpp',
      'source/kestrin/envelope.cpp',
      'source/kestrin/crypt_argchk.cpp',
      'source/kestrin/key.cpp',
      'source/kestrin/upload.cpp',
      'source/kestrin/progress.cpp',
      'source/kestrin/output.cpp',
      'source/kestrin/termination.cpp',
      'source/kestrin/flash.cpp',
      'source/kestrin/update.cpp',
      'source/kestrin/trace.cpp',
      'source/kestrin/kept_interface.cpp',
    ],
    'kestrin_system_sources': [
      'source/kestrin/hid_system.cpp',
    ],
    # The binding's Node-API level and the C++ wrapper's error mode
    # (docs/architecture.md): binding.gyp's and the plain builds' alike.
    'kestrin_binding_defines': [
      'NAPI_VERSION=9',
      'NODE_ADDON_API_DISABLE_CPP_EXCEPTIONS',
      'NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS',
    ],
    'kestrin_binding_sources': [
      'source/binding/module.cpp',
      'source/binding/attachment_entry.cpp',
      'source/binding/code_table.cpp',
      'source/binding/interface.cpp',
      'source/binding/async_frame.cpp',
      'source/binding/addon_worker.cpp',
      'source/binding/arguments.cpp',
      'source/binding/work_queue.cpp',
      'source/binding/connection_methods.cpp',
      'source/binding/status_methods.cpp',
      'source/binding/envelope_methods.cpp',
      'source/binding/script_methods.cpp',
      'source/binding/update_method.cpp',
      'source/binding/core_methods.cpp',
      'source/binding/core_upload_worker.cpp',
      'source/binding/process_procedure_worker.cpp',
      'source/binding/lua_output_worker.cpp',
      'source/binding/live_output_worker.cpp',
      'source/binding/firmware_update_worker.cpp',
      'source/binding/update_progress.cpp',
      'source/binding/terminate_worker.cpp',
      'source/binding/answer_worker.cpp',
      'source/binding/public_codes.cpp',
      'source/binding/trace_output.cpp',
      'source/binding/plug_watcher.cpp',
      'source/binding/plug_source_udev.cpp',
      'source/binding/plug_source_sim.cpp',
    ],
  },
}
