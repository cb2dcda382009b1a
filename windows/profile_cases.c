/*
 * The table of tests/support/profile_cases.h read through the real Windows
 * profile calls, the ones pmscan.dll makes: every case must give the values
 * the POSIX reader is tested for. Writes each file to the temporary
 * directory; prints the cases that differ; exit code 0 when none does.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "support/profile_cases.h"

int main(void) {
    char path[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH - 32, path);
    if (n == 0 || n >= MAX_PATH - 32)
        return 2;
    strcat(path, "pmscan-profile-case.ini");
    int failures = 0;
    for (size_t i = 0; i < PROFILE_CASE_COUNT; ++i) {
        const ProfileCase* c = &kProfileCases[i];
        FILE* file = fopen(path, "wb");
        if (!file || fwrite(c->file, 1, c->size, file) != c->size) {
            fprintf(stderr, "cannot write %s\n", path);
            return 2;
        }
        fclose(file);
        char text[128];
        GetPrivateProfileStringA("S", "K", "dflt", text, sizeof text, path);
        INT integer = (INT)GetPrivateProfileIntA("S", "K", 7, path);
        if (integer != c->integer || strcmp(text, c->text) != 0) {
            printf("%s: integer %d, text \"%s\"; the table has %d, \"%s\"\n", c->note, (int)integer,
                   text, (int)c->integer, c->text);
            ++failures;
        }
    }
    DeleteFileA(path);
    printf("%u profile cases, %d differ\n", (unsigned)PROFILE_CASE_COUNT, failures);
    return failures ? 1 : 0;
}
