// Linked into every program of a ThreadSanitizer build: the runtime's defaults and the suppressions. Options
// given in the environment still win.
#ifdef CVX_SANITIZE_LOG
// Reports go to files in the build tree, so that children started with a bare environment (the HFSQL probe
// child, programs under test) are heard from too; log_path=stderr in TSAN_OPTIONS puts them back on the terminal.
extern "C" const char* __tsan_default_options() { return "log_path=" CVX_SANITIZE_LOG ":second_deadlock_stack=1"; }
#endif

// "deadlock:libfbclient.so": the lock-order inversion between libfbclient's own two internal mutexes, taken in
// both orders during attach/create and at process exit (pthread_mutex_lock <- libfbclient.so.2 in every stack of
// the report). libfbclient never calls back into our code, so no lock of ours is ever taken under one of its
// locks: a cycle through one of its mutexes is made of its mutexes only, and one of ours never matches.
// "called_from_lib:" GLib, GIO and GObject: they are not built for ThreadSanitizer, so their own locks and
// atomics are invisible to it, and the memory calls they make (malloc, free, memset, memcpy) between their own
// threads (GIO's D-Bus thread and the main loop) read as races. Only the calls these libraries make are
// ignored: the accesses of our code, and its hand-over of work to the main loop (under a lock of ours), are
// all still checked. The window's programs, built on GTK and WebKit, are not run under ThreadSanitizer.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libfbclient.so\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n";
}
