/* Position reads from C: the module's own ContinuousGetPosition, called as a host calls it,
 * each read timed on CLOCK_MONOTONIC.  The reference for the Python package's reads in
 * package_bench.py, which runs both against the same simulator in one run.
 *
 * Usage: movra_position_read_bench READS [WARM-UP]
 * Opens the driver with the settings that APPDATA leads to, makes WARM-UP (default 20)
 * untimed reads of the X axis, then READS timed ones, and prints one line: "ns" and the
 * nanoseconds of each timed read.  Exit status 1 when the driver does not open or a read
 * fails. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "movra/driver.h"

static long long NowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static long ReadCount(const char* text, const char* what) {
    char* end = NULL;
    const long count = strtol(text, &end, 10);
    if (end == text || *end != '\0' || count < 0 || count > 10000000) {
        fprintf(stderr, "movra_position_read_bench: %s must be 0 to 10000000, not '%s'\n", what,
                text);
        exit(2);
    }
    return count;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: movra_position_read_bench READS [WARM-UP]\n");
        return 2;
    }
    const long reads = ReadCount(argv[1], "READS");
    const long warmUp = argc == 3 ? ReadCount(argv[2], "WARM-UP") : 20;
    long long* times = malloc((size_t)(reads > 0 ? reads : 1) * sizeof *times);
    DriverHandle driver = MOVRA_NO_DRIVER;
    if (times == NULL || OpenDriver(&driver) == 0 || driver == MOVRA_NO_DRIVER) {
        fprintf(stderr, "movra_position_read_bench: the driver did not open\n");
        free(times);
        return 1;
    }
    double position = 0.0;
    int failed = 0;
    for (long i = 0; i < warmUp && !failed; ++i) {
        failed = ContinuousGetPosition(driver, 0, &position) != 1;
    }
    for (long i = 0; i < reads && !failed; ++i) {
        const long long start = NowNs();
        failed = ContinuousGetPosition(driver, 0, &position) != 1;
        times[i] = NowNs() - start;
    }
    CloseDriver(driver);
    if (failed) {
        fprintf(stderr, "movra_position_read_bench: a position read failed\n");
        free(times);
        return 1;
    }
    printf("ns");
    for (long i = 0; i < reads; ++i) {
        printf(" %lld", times[i]);
    }
    printf("\n");
    free(times);
    return 0;
}
