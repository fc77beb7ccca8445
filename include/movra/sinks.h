// Extension entry points of the Movra stage driver module: a caller may take the
// module's notices and trace lines itself instead of having them shown.
//
// Without a sink the module behaves as it always has: a notice is a modal message
// box on Windows (a line on standard error on Linux) and a trace text goes to the
// debugger channel (on Linux where MOVRA_TRACE says).  A host that never calls
// these functions sees no difference at all.
//
// The rules:
//  - A sink is called on the thread that made the entry-point call that shows the
//    notice or writes the trace text, before that call returns; each text is handed
//    over as zero-terminated UTF-8, valid only for the length of the callback.
//  - A notice comes with its caption: "" when it has none (Windows then shows its
//    default caption, "Error").
//  - A trace text is handed over exactly as written: it need not end with a line
//    feed, and a text without one runs into the next.
//  - The callback must return, and must not call the module's entry points.
//  - Setting a sink is not synchronised with the module's other entry points: set
//    or clear it while no call into the module is under way (as a rule, from the
//    thread that calls the module, between calls).  Calls of the two setters
//    themselves must not overlap either.
//  - A null callback restores the default behaviour; `context` is then ignored.
//  - The module keeps the last sink set until it is unloaded; the caller keeps the
//    callback (and whatever `context` points to) valid for as long.
#ifndef MOVRA_SINKS_H
#define MOVRA_SINKS_H

#ifndef MOVRA_EXPORT
#define MOVRA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A notice: `caption` ("" for none) and `text`, both UTF-8.
typedef void (*MovraNoticeSink)(void* context, const char* caption,  // NOLINT(modernize-use-using)
                                const char* text);
// A trace text, UTF-8.
typedef void (*MovraTraceSink)(void* context, const char* text);  // NOLINT(modernize-use-using)

// Both use the C calling convention, like the module's other entry points.
MOVRA_EXPORT void MovraSetNoticeSink(MovraNoticeSink callback, void* context);
MOVRA_EXPORT void MovraSetTraceSink(MovraTraceSink callback, void* context);

#ifdef __cplusplus
}
#endif

#endif
