/*
 * A client built against an installed canalusb: checks the version header it was compiled with,
 * the constant answers of the driver it was linked with, that its log handler receives why an
 * open string was refused and, on the simulated driver, one frame each way between two
 * adapters on the same bus.
 *
 * Usage: canal_roundtrip EXPECTED_VERSION [sim]
 */
#include <canalusb/canal.h>
#include <canalusb/canalusb_log.h>

#include <stdio.h>
#include <string.h>

/* Runs the driver's C interface as a linked program would and reports through its exit status.
   Each expectation goes through check, which counts a failure and lets the run continue, so one
   run can show several. main compares versions and constant answers first, then the log of a
   refused open, and last either a frame exchange on the simulated bus or the refusal of an absent
   adapter. */
#define STRINGIFY_(x) #x
/* The # operator does not expand its argument. Passing through this second macro expands
   CANALUSB_VERSION_MAJOR to its number first; STRINGIFY_ alone would give the macro's name as
   text. */
#define STRINGIFY(x) STRINGIFY_(x)

static int failures = 0;

static void check(int condition, const char *what) {
  if (!condition) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Compares just the two lowest flag bits, so other flags may differ. The whole data array counts,
   including bytes beyond sizeData. */
static int sameFrame(const canalMsg *a, const canalMsg *b) {
  return (a->flags & 3u) == (b->flags & 3u) && a->id == b->id && a->sizeData == b->sizeData &&
         memcmp(a->data, b->data, sizeof a->data) == 0;
}

static void sendAndReceive(canalHandle from, canalHandle to, const canalMsg *frame) {
  canalMsg received;
  /* Filled with a pattern that is not zero, so a field the receive leaves unwritten does not pass
     for a correct zero. */
  memset(&received, 0xA5, sizeof received);
  check(CanalSend(from, frame) == CANAL_ERROR_SUCCESS, "CanalSend");
  check(CanalBlockingReceive(to, &received, 5000) == CANAL_ERROR_SUCCESS,
        "CanalBlockingReceive within 5 s");
  check(sameFrame(frame, &received), "received frame equals the sent one");
  check(received.obid == 0, "obid of a received frame is 0");
}

struct LogRecord {
  int errors;
  char last[600];
};

static void recordLine(int level, const char *line, void *context) {
  struct LogRecord *record = context;
  if (level == CANALUSB_LOG_ERROR) {
    ++record->errors;
  }
  snprintf(record->last, sizeof record->last, "%s", line);
}

static void refusalIsLogged(void) {
  struct LogRecord record = {0, ""};
  check(canalusbSetLogHandler(recordLine, &record, CANALUSB_LOG_ERROR) == 0,
        "canalusbSetLogHandler");
  check(CanalOpen("1;SHORT;500", 0) == 0, "CanalOpen of a short serial");
  /* The handler's context is a local variable of this function, so it must be detached before the
     return. */
  check(canalusbSetLogHandler(NULL, NULL, CANALUSB_LOG_FROM_ENVIRONMENT) == 0,
        "canalusbSetLogHandler restoring standard error");
  check(record.errors == 1, "one error line for a refused open string");
  check(strstr(record.last, "field 2 (serial)") != NULL, "the error line names the field");
}

static void roundTripOnSimulatedBus(void) {
  canalHandle a = CanalOpen("1;SIM00001;500", 0);
  canalHandle b = CanalOpen("2;SIM00002;500", 0);
  check(a != 0 && b != 0, "CanalOpen of both simulated adapters");
  /* If just one adapter opened, its channel is closed here before giving up. */
  if (a == 0 || b == 0) {
    if (a != 0) {
      CanalClose(a);
    }
    if (b != 0) {
      CanalClose(b);
    }
    return;
  }
  canalMsg extended = {.flags = CANAL_IDFLAG_EXTENDED,
                       .id = 0x1ABCDE0Fu,
                       .sizeData = 8,
                       .data = {1, 2, 3, 4, 5, 6, 7, 8}};
  /* Members without an initializer are zero, so the data bytes of this frame have defined values
     for the comparison. */
  canalMsg remote = {.flags = CANAL_IDFLAG_RTR, .id = 0x123u, .sizeData = 2};
  sendAndReceive(a, b, &extended);
  sendAndReceive(b, a, &remote);
  check(CanalClose(a) == CANAL_ERROR_SUCCESS, "CanalClose of the first adapter");
  check(CanalClose(b) == CANAL_ERROR_SUCCESS, "CanalClose of the second adapter");
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s EXPECTED_VERSION [sim]\n", argv[0]);
    return 2;
  }
  /* Adjacent literals join into one string, so the three separate numbers are held to the same
     argument as the ready-made version string. */
  const char *composed = STRINGIFY(CANALUSB_VERSION_MAJOR) "." STRINGIFY(
      CANALUSB_VERSION_MINOR) "." STRINGIFY(CANALUSB_VERSION_PATCH);
  check(strcmp(CANALUSB_VERSION_STRING, argv[1]) == 0, "CANALUSB_VERSION_STRING");
  check(strcmp(composed, argv[1]) == 0, "CANALUSB_VERSION_MAJOR/MINOR/PATCH");

  check(CanalGetVersion() == CANAL_INTERFACE_VERSION, "CanalGetVersion");
  check(CanalGetDllVersion() == CANAL_DLL_VERSION, "CanalGetDllVersion");
  check(CanalGetLevel(0) == CANAL_LEVEL_STANDARD, "CanalGetLevel");
  check(CanalClose(0) == CANAL_ERROR_MEMORY, "CanalClose of no channel");
  refusalIsLogged();

  if (argc > 2 && strcmp(argv[2], "sim") == 0) {
    roundTripOnSimulatedBus();
  } else {
    /* No adapter carries this serial text, so the native driver must refuse it. */
    check(CanalOpen("1;NOSUCHAD;500", 0) == 0, "CanalOpen of an absent adapter");
  }

  if (failures == 0) {
    printf("canal_roundtrip: ok (canalusb %s)\n", CANALUSB_VERSION_STRING);
  }
  return failures == 0 ? 0 : 1;
}
