// Builds as it stands with the include directories of the library it plays; with CVX_BREAK it also includes
// a header of a package that library does not link, which must stop the build.
#include CVX_HEADER
#ifdef CVX_BREAK
#include CVX_UPWARD
#endif

int main() { return 0; }
