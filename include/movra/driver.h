// Public interface of the Movra stage driver module.
//
// The imaging host loads the module (Movra.dll on Windows, libmovra.so on
// Linux) and calls these eight entry points from one thread, one call at a
// time.  Every entry point uses the C calling convention and returns 1 for
// success and 0 for failure, except OpenDriver (0 only when the settings file
// was refused) and CloseDriver (always 1).
#ifndef MOVRA_DRIVER_H
#define MOVRA_DRIVER_H

#include <stdint.h>

// The build sets MOVRA_EXPORT where the module's exports need an attribute;
// hosts that include this header see plain declarations.
#ifndef MOVRA_EXPORT
#define MOVRA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The open serial port's handle itself; MOVRA_NO_DRIVER means no driver.
typedef void* DriverHandle;  // NOLINT(modernize-use-using): a C header
#ifdef __cplusplus
#define MOVRA_NO_DRIVER (reinterpret_cast<DriverHandle>(static_cast<intptr_t>(-1)))
#else
#define MOVRA_NO_DRIVER ((DriverHandle)(intptr_t)-1)
#endif

// Component class of the two continuous components (index 0 is X, 1 is Y).
#define MOVRA_CONTINUOUS_CLASS 1

MOVRA_EXPORT int OpenDriver(DriverHandle* handle);
MOVRA_EXPORT int CloseDriver(DriverHandle handle);
MOVRA_EXPORT int GetNumberOfComponents(DriverHandle handle, int componentClass, int* count);
MOVRA_EXPORT int GetComponentName(DriverHandle handle, int componentClass, int index, char* name,
                                  int length);
MOVRA_EXPORT int ContinuousGetUsage(DriverHandle handle, int index, int* usage);
MOVRA_EXPORT int ContinuousGetPosition(DriverHandle handle, int index, double* position);
MOVRA_EXPORT int ContinuousGetRange(DriverHandle handle, int index, double* minimum,
                                    double* maximum);
MOVRA_EXPORT int ContinuousSetPosition(DriverHandle handle, int index, double target);

#ifdef __cplusplus
}
#endif

#endif
