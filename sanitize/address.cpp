// Linked into every program of an AddressSanitizer build (with UndefinedBehaviorSanitizer): the runtime's
// defaults and the leak suppressions. Options given in the environment still win.
#ifdef CVX_SANITIZE_LOG
// Reports go to files in the build tree, so that children started with a bare environment (the HFSQL probe
// child, programs under test) are heard from too; log_path=stderr in ASAN_OPTIONS puts them back on the terminal.
extern "C" const char* __asan_default_options() { return "log_path=" CVX_SANITIZE_LOG; }
extern "C" const char* __ubsan_default_options() { return "log_path=" CVX_SANITIZE_LOG ":print_stacktrace=1"; }
#endif

// Leaks made and lost inside third-party libraries, each matched by the one function that allocates the block:
// - "^mp_init$": libtommath's multi-precision numbers that libfbclient creates once per process and never
//   clears (allocated in mp_init, called from libfbclient.so.2; only libfbclient loads libtommath).
// - "^iconv_open$": the character-set converters that libfbclient opens once per process and never closes, and
//   that unixODBC 2.3.11 with its own connection pooling on loses when it hands out a pooled connection
//   (allocated in iconv_open, called from libfbclient.so.2 or libodbc.so.2); every handle of ours is freed and
//   no code of ours calls iconv.
// A pattern matches one frame, so each names the exact allocating function rather than a whole library: a
// library's name would also hide what the stand-in ODBC driver allocates under libodbc's frames, or a
// connection of ours that libfbclient is never asked to close.
// The desktop program's two are the exception: their stacks stop at the library's first frame, which has no
// name, so the library is the narrowest pattern there is.
// - "libfontconfig.so.1": the font configuration and its caches that GTK's text rendering loads once per
//   process and fontconfig keeps until exit (FcValueSave, FcLangSetCopy and their callers).
// - "libjavascriptcoregtk-4.1.so.0": a few blocks of WebKit's per-process state in the window's process (under
//   300 bytes in all), made through the engine's own allocator; the program frees every WebKit object it holds.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:^mp_init$\n"
         "leak:^iconv_open$\n"
         "leak:libfontconfig.so.1\n"
         "leak:libjavascriptcoregtk-4.1.so.0\n";
}
