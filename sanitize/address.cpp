// Linked into every program of an AddressSanitizer build (with UndefinedBehaviorSanitizer): the runtime's
// defaults and the leak suppressions. Options given in the environment still win.
#ifdef CVX_SANITIZE_LOG
// Reports go to files in the build tree, so that children started with a bare environment (the HFSQL probe
// child, programs under test) are heard from too; log_path=stderr in ASAN_OPTIONS puts them back on the terminal.
extern "C" const char* __asan_default_options() { return "log_path=" CVX_SANITIZE_LOG; }
extern "C" const char* __ubsan_default_options() { return "log_path=" CVX_SANITIZE_LOG ":print_stacktrace=1"; }
#endif

// Leaks made and lost inside third-party libraries, each matched by the one function that allocates the block:
// - "^mp_init$": libtommath's multi-precision numbers (malloc <- mp_init <- libfbclient.so.2) that libfbclient
//   creates once per process and never clears. Only libfbclient loads libtommath.
// - "^iconv_open$": the character-set converters that libfbclient opens once per process and never closes
//   (malloc <- __gconv_open <- iconv_open <- libfbclient.so.2), and that unixODBC 2.3.11 with its own
//   connection pooling on loses when it hands out a pooled connection (malloc <- __gconv_open <- iconv_open <-
//   libodbc.so.2 <- SQLAllocHandle / SQLConnect); every handle of ours is freed. No code of ours calls iconv.
// A pattern matches a single frame, so each is anchored to the exact allocating function, not to a library
// (a library pattern would also hide what the stand-in ODBC driver allocates under libodbc's frames).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:^mp_init$\n"
         "leak:^iconv_open$\n";
}
