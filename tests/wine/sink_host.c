/* A test host in C for the module's notice and trace sinks (movra/sinks.h): it loads
 * Movra.dll, hands it a notice sink and a trace sink, and runs movra-host's words for the
 * entry points (open, close, pos:x, range:x, move:x=N, and the same for y), given as
 * arguments or, with --prompt, line by line at a "movra> " prompt.  Into --observe-dir
 * it writes
 *   notices.log  each notice the sink took: caption, a tab, the text (backslash, line
 *                feed and tab escaped as \\, \n and \t), one line each;
 *   trace.log    each trace text the sink took, as written;
 *   boxes.log    each message box that opened on this thread, in the same form as
 *                notices.log (the default caption "Error" as none), answered with OK.
 * With --no-sinks it sets none, and so shows what the module does without them.
 *
 *   sink_host.exe --module PATH --observe-dir DIR [--no-sinks] [--prompt] [ACTION]...
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <movra/driver.h>
#include <movra/sinks.h>

typedef int (*OpenFn)(DriverHandle*);
typedef int (*CloseFn)(DriverHandle);
typedef int (*PositionFn)(DriverHandle, int, double*);
typedef int (*RangeFn)(DriverHandle, int, double*, double*);
typedef int (*MoveFn)(DriverHandle, int, double);
typedef void (*SetNoticeSinkFn)(MovraNoticeSink, void*);
typedef void (*SetTraceSinkFn)(MovraTraceSink, void*);

struct Module {
    OpenFn open;
    CloseFn close;
    PositionFn position;
    RangeFn range;
    MoveFn move;
    SetNoticeSinkFn setNoticeSink;
    SetTraceSinkFn setTraceSink;
};

static FILE* noticeLog;
static FILE* traceLog;
static FILE* boxLog;
static unsigned long noticesTaken;
static unsigned long boxesSeen;

/* ---- The records ------------------------------------------------------------------ */

static void PutEscaped(FILE* file, const char* text) {
    for (; *text != '\0'; ++text) {
        if (*text == '\\') {
            fputs("\\\\", file);
        } else if (*text == '\n') {
            fputs("\\n", file);
        } else if (*text == '\t') {
            fputs("\\t", file);
        } else {
            fputc(*text, file);
        }
    }
}

static void Record(FILE* file, const char* caption, const char* text) {
    PutEscaped(file, caption);
    fputc('\t', file);
    PutEscaped(file, text);
    fputc('\n', file);
    fflush(file);
}

static void TakeNotice(void* context, const char* caption, const char* text) {
    (void)context;
    ++noticesTaken;
    Record(noticeLog, caption, text);
    printf("  notice taken by the sink: %s: ", caption[0] != '\0' ? caption : "(no caption)");
    PutEscaped(stdout, text);
    putchar('\n');
}

static void TakeTrace(void* context, const char* text) {
    (void)context;
    fputs(text, traceLog);
    fflush(traceLog);
}

/* ---- Message boxes ------------------------------------------------------------------ */

static void Utf8Of(HWND window, char* out, int size) {
    wchar_t text[1024];
    const int length = GetWindowTextW(window, text, 1024);
    out[0] = '\0';
    if (length > 0) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, out, size - 1, NULL, NULL);
        out[bytes > 0 ? bytes : 0] = '\0';
    }
}

/* A dialog activated on this thread is a message box of the module: recorded, then
 * answered so that the call goes on. */
static LRESULT CALLBACK BoxHook(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_ACTIVATE) {
        const HWND window = (HWND)wparam;
        wchar_t className[16] = {0};
        GetClassNameW(window, className, 16);
        if (wcscmp(className, L"#32770") == 0 && GetPropW(window, L"sink_host") == NULL) {
            char caption[256];
            char text[4096];
            const HWND textControl = GetDlgItem(window, 0xffff);
            SetPropW(window, L"sink_host", (HANDLE)1); /* an activation again is not a box more */
            Utf8Of(window, caption, (int)sizeof caption);
            text[0] = '\0';
            if (textControl != NULL) {
                Utf8Of(textControl, text, (int)sizeof text);
            }
            ++boxesSeen;
            Record(boxLog, strcmp(caption, "Error") == 0 ? "" : caption, text);
            PostMessageW(window, WM_COMMAND, IDOK, 0);
        }
    }
    return CallNextHookEx(NULL, code, wparam, lparam);
}

/* ---- Actions -------------------------------------------------------------------------- */

static DriverHandle handle = MOVRA_NO_DRIVER;

static int AxisOf(const char* word, const char* verb) {
    const size_t length = strlen(verb);
    if (strncmp(word, verb, length) != 0) {
        return -1;
    }
    if (word[length] == 'x') {
        return 0;
    }
    return word[length] == 'y' ? 1 : -1;
}

/* Runs one action; 1 when its entry point gave 1, 0 when it gave 0, -1 for an unknown word. */
static int Run(const struct Module* module, const char* word) {
    int axis = -1;
    int result = -1;
    if (strcmp(word, "open") == 0) {
        result = module->open(&handle);
        printf("OpenDriver(&handle) -> %d%s\n", result,
               handle == MOVRA_NO_DRIVER ? ", no driver" : "");
        return result == 1 && handle != MOVRA_NO_DRIVER;
    }
    if (strcmp(word, "close") == 0) {
        result = module->close(handle);
        handle = MOVRA_NO_DRIVER;
        printf("CloseDriver(handle) -> %d\n", result);
        return result;
    }
    if ((axis = AxisOf(word, "pos:")) >= 0) {
        double position = 0;
        result = module->position(handle, axis, &position);
        printf("ContinuousGetPosition(handle, %d) -> %d, %.17g\n", axis, result, position);
        return result;
    }
    if ((axis = AxisOf(word, "range:")) >= 0) {
        double minimum = 0;
        double maximum = 0;
        result = module->range(handle, axis, &minimum, &maximum);
        printf("ContinuousGetRange(handle, %d) -> %d, %.17g to %.17g\n", axis, result, minimum,
               maximum);
        return result;
    }
    if ((axis = AxisOf(word, "move:")) >= 0 && word[6] == '=') {
        const double target = strtod(word + 7, NULL);
        result = module->move(handle, axis, target);
        printf("ContinuousSetPosition(handle, %d, %.17g) -> %d\n", axis, target, result);
        return result;
    }
    fprintf(stderr, "sink_host: unknown action \"%s\"\n", word);
    return -1;
}

static int RunLine(const struct Module* module, char* line) {
    int allSucceeded = 1;
    for (char* word = strtok(line, " \t\r\n"); word != NULL; word = strtok(NULL, " \t\r\n")) {
        if (Run(module, word) != 1) {
            allSucceeded = 0;
        }
    }
    fflush(stdout);
    return allSucceeded;
}

/* ---- Set-up ---------------------------------------------------------------------------- */

static FILE* OpenRecord(const char* folder, const char* name) {
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\%s", folder, name);
    FILE* file = fopen(path, "wb");
    if (file == NULL) {
        fprintf(stderr, "sink_host: cannot create %s\n", path);
        exit(2);
    }
    return file;
}

static FARPROC Entry(HMODULE library, const char* name) {
    const FARPROC entry = GetProcAddress(library, name);
    if (entry == NULL) {
        fprintf(stderr, "sink_host: the module exports no %s\n", name);
        exit(2);
    }
    return entry;
}

/* The entry points by name; a function pointer of another type, as GetProcAddress gives. */
#define ENTRY(type, name) ((type)(void (*)(void))Entry(library, name))

static void Load(const char* path, struct Module* module) {
    const HMODULE library = LoadLibraryA(path);
    if (library == NULL) {
        fprintf(stderr, "sink_host: cannot load %s (error %lu)\n", path, GetLastError());
        exit(2);
    }
    module->open = ENTRY(OpenFn, "OpenDriver");
    module->close = ENTRY(CloseFn, "CloseDriver");
    module->position = ENTRY(PositionFn, "ContinuousGetPosition");
    module->range = ENTRY(RangeFn, "ContinuousGetRange");
    module->move = ENTRY(MoveFn, "ContinuousSetPosition");
    module->setNoticeSink = ENTRY(SetNoticeSinkFn, "MovraSetNoticeSink");
    module->setTraceSink = ENTRY(SetTraceSinkFn, "MovraSetTraceSink");
}

int main(int argc, char** argv) {
    const char* modulePath = NULL;
    const char* folder = NULL;
    int sinks = 1;
    int prompt = 0;
    int first = 1;
    for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
        if (strcmp(argv[first], "--module") == 0 && first + 1 < argc) {
            modulePath = argv[++first];
        } else if (strcmp(argv[first], "--observe-dir") == 0 && first + 1 < argc) {
            folder = argv[++first];
        } else if (strcmp(argv[first], "--no-sinks") == 0) {
            sinks = 0;
        } else if (strcmp(argv[first], "--prompt") == 0) {
            prompt = 1;
        } else {
            break;
        }
    }
    if (modulePath == NULL || folder == NULL) {
        fputs(
            "usage: sink_host.exe --module PATH --observe-dir DIR [--no-sinks] [--prompt] "
            "[ACTION]...\n",
            stderr);
        return 2;
    }
    CreateDirectoryA(folder, NULL);
    noticeLog = OpenRecord(folder, "notices.log");
    traceLog = OpenRecord(folder, "trace.log");
    boxLog = OpenRecord(folder, "boxes.log");
    if (SetWindowsHookExW(WH_CBT, BoxHook, NULL, GetCurrentThreadId()) == NULL) {
        fprintf(stderr, "sink_host: cannot hook message boxes (error %lu)\n", GetLastError());
        return 2;
    }

    struct Module module;
    Load(modulePath, &module);
    if (sinks) {
        module.setNoticeSink(TakeNotice, NULL);
        module.setTraceSink(TakeTrace, NULL);
    }
    printf("module %s\n", modulePath);
    int allSucceeded = 1;
    for (int i = first; i < argc; ++i) {
        allSucceeded &= RunLine(&module, argv[i]);
    }
    if (prompt) {
        char line[4096];
        for (;;) {
            fputs("movra> ", stdout);
            fflush(stdout);
            if (fgets(line, sizeof line, stdin) == NULL) {
                break;
            }
            allSucceeded &= RunLine(&module, line);
        }
    }
    fprintf(stderr, "sink_host: %lu notice(s) taken by the sink, %lu message box(es) opened\n",
            noticesTaken, boxesSeen);
    return allSucceeded ? 0 : 1;
}
