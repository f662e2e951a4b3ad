// Linked into the test programs of a ThreadSanitizer build.
//
// libfbclient (Firebird client, not instrumented): its own two internal mutexes are taken in both orders
// during attach/create and at process exit; no frame of ours holds a lock there, so the cycle is the
// library's alone.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libfbclient.so\n"; }
