/* A program outside the tree: opens the simulated flatbed through the
 * installed library and scans four 8-bit grey lines. */
#include <pmscan/pmscan.h>
#include <stdio.h>

#include "pmscan_sim.h"

static void NoSleep(void* context, uint32_t milliseconds) {
    (void)context;
    (void)milliseconds;
}

static int32_t PMSCAN_CALL Progress(int32_t percent) {
    (void)percent;
    return 0;
}

int main(void) {
    static DeviceContext context;     /* zero-filled, as a driver hands it over */
    static unsigned char lines[8192]; /* room for more than the four lines */
    char error[128];
    PMSim* sim = pmsim_create("flatbed", error, sizeof error);
    if (sim == NULL) {
        fprintf(stderr, "simulator: %s\n", error);
        return 1;
    }
    pmscan_set_sleep_hook(NoSleep, NULL);
    context.deviceInterface = pmsim_device(sim);
    context.tSetting = 0xFFFF;
    context.gamma = 100;
    context.meanRequest = 1;
    if (PMOpenScanner(&context) != 1) {
        fprintf(stderr, "open failed: error %d\n", PMGetScanError());
        return 2;
    }
    context.pixelType = PM_PIXEL_MONO256;
    context.resolutionX = context.resolutionY = 150;
    context.imageWidth = 600;
    context.imageHeight = 4;
    context.imageTop = 300;
    AcquireSetup setup = {0};
    AcquireResult result = {0};
    PMInitAcquire(1, Progress, &setup);
    PMAcquireImage(lines, sizeof lines, &result);
    printf("level %.3s: %d lines of %d bytes, status %d, end %d\n", context.commandLevelText,
           result.linesInCall, setup.bytesPerLine, result.status, result.endOfImage);
    PMCloseScanner();
    pmsim_destroy(sim);
    return result.status == 1 && result.endOfImage && result.linesInCall == 4 ? 0 : 3;
}
