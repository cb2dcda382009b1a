/*
 * Links against pmscan.dll through an import library, as a driver built with
 * the header does, and calls exports of several argument sizes: an import
 * library without the decorated __stdcall names fails the link.
 */
#include <stdio.h>

#include "pmscan/pmscan.h"

int main(void) {
    int32_t error = PMGetScanError();
    /* Without an open scanner nothing is done: 0, and the error stays 0. */
    int32_t sized = PMSetImageSize(850, 1100, 0, 0);
    PMSetPixelType(PM_PIXEL_MONO256);
    PMCloseScanner();
    printf("linked: error=%d size=%d error=%d\n", (int)error, (int)sized, (int)PMGetScanError());
    return error == 0 && sized == 0 ? 0 : 1;
}
