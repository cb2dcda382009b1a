/* A frontend that ends the way scanadf does: sane_exit registered with
 * atexit() before sane_init, so it runs while the C++ runtime tears down
 * the backend's static objects. "twice" also calls it first by hand;
 * "never" leaves it out. A handle stays open in every mode; with a second
 * argument "scanning", a scan runs too (its first bytes read, the rest being
 * read ahead by the backend's thread). */
#include <sane/sane.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Kept where a frontend such as scanadf keeps it: in a global, so the
 * loader's record of the open handle is still referenced when the process
 * ends (a leak checker sees it reachable). */
static SANE_Handle handle = NULL;

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "atexit";
    if (strcmp(mode, "never") != 0)
        atexit(sane_exit);
    SANE_Int version = 0;
    if (sane_init(&version, NULL) != SANE_STATUS_GOOD)
        return 2;
    const SANE_Device** devices = NULL;
    if (sane_get_devices(&devices, SANE_TRUE) != SANE_STATUS_GOOD)
        return 3;
    if (sane_open("pmscan:sim:flatbed", &handle) != SANE_STATUS_GOOD)
        return 4;
    if (argc > 2 && strcmp(argv[2], "scanning") == 0) {
        SANE_Byte data[4096];
        SANE_Int length = 0;
        if (sane_start(handle) != SANE_STATUS_GOOD ||
            sane_read(handle, data, sizeof data, &length) != SANE_STATUS_GOOD)
            return 5;
    }
    if (strcmp(mode, "twice") == 0)
        sane_exit();
    puts("leaving main");
    return 0;
}
