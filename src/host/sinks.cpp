// The extension entry points that hand the module's notices and trace texts to
// the caller (movra/sinks.h).
#include <movra/sinks.h>

#include "notices/notices.h"

extern "C" MOVRA_EXPORT void MovraSetNoticeSink(MovraNoticeSink callback, void* context) {
    movra::SetNoticeSink(callback, context);
}

extern "C" MOVRA_EXPORT void MovraSetTraceSink(MovraTraceSink callback, void* context) {
    movra::SetTraceSink(callback, context);
}
