/* Stand-in for the launcher in the Windows client tests: appends
 * "<argument count>:<arguments>" to args.log in its own folder, one line
 * per run, and exits 0. Plain C on kernel32 and msvcrt only, so that a copy
 * of the .exe runs from any folder. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
    char path[MAX_PATH + 16];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    char* slash = strrchr(path, '\\');
    if (!slash) return 1;
    strcpy(slash + 1, "args.log");
    FILE* f = fopen(path, "ab");
    if (!f) return 1;
    fprintf(f, "%d:", argc - 1);
    for (int i = 1; i < argc; ++i) fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
    fputs("\n", f);
    fclose(f);
    return 0;
}
