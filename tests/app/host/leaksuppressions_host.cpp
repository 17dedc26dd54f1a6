// Under LeakSanitizer: fontconfig, which Qt's font set-up loads, keeps caches
// it never frees. Those are not the program's leaks.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
