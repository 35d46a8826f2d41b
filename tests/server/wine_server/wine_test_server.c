/* A Windows console program that stands in for the dedicated server where the launch and stop
 * paths depend on it, run under the real Wine. Built with the MinGW-w64 cross compiler.
 *
 * It takes its data folder after "-userdatapath" (a Windows path, Z:\... under Wine) and reads
 * DATA\wine-server-behaviour when it exists: "fail N" makes it print a complaint on standard error
 * and exit with code N at once, without a console control handler; "crash" makes it print a line
 * and write through a null pointer, as a server that crashes does; "flood N" makes it print ten
 * MiB of numbered lines, then a last complaint on standard error, and exit with code N; "children"
 * makes it first start four copies of itself, one with each of CREATE_NEW_PROCESS_GROUP,
 * DETACHED_PROCESS, CREATE_NO_WINDOW and CREATE_NEW_CONSOLE, sharing its standard output; each copy
 * (started with "-child NAME") writes DATA\wine-child-NAME.txt (its Windows process id) once
 * running and then a line every 100 ms to that output and to the log until it is killed (or ten
 * minutes have passed), ignoring Ctrl+C. Otherwise
 * it registers a console control handler, writes its log to DATA\logs\sotf_log_wine.txt,
 * prints to standard output and standard error, and then writes DATA\wine-server-ready.txt (its Windows process id),
 * so a test that sees that file may stop it. On Ctrl+C the handler wakes the main thread, which
 * logs that it saves, takes two seconds to save, as a server saving its world does (so a stop is
 * seen stopping), writes DATA\wine-server-saved.txt and exits with code 0. Each start also
 * appends a line to DATA\wine-server-starts.txt. Not stopped within ten minutes (a test that died
 * before its clean-up), it ends by itself with code 124, and Wine's helpers of the prefix with it.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HANDLE interrupted;

static BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(interrupted);
  /* Handled: the process saves and ends by itself. */
  return TRUE;
}

static const char *data_folder(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-userdatapath") == 0) return argv[i + 1];
  }
  return ".";
}

static void append_text(const char *folder, const char *name, const char *text) {
  char path[MAX_PATH * 4];
  snprintf(path, sizeof path, "%s\\%s", folder, name);
  FILE *file = fopen(path, "ab");
  if (file == NULL) return;
  fputs(text, file);
  fclose(file);
}

/* Written whole under a staging name first, so a test never reads half of it. */
static void write_marker(const char *folder, const char *name, const char *text) {
  char staging[MAX_PATH * 4];
  char path[MAX_PATH * 4];
  snprintf(staging, sizeof staging, "%s\\%s.tmp", folder, name);
  snprintf(path, sizeof path, "%s\\%s", folder, name);
  FILE *file = fopen(staging, "wb");
  if (file == NULL) return;
  fputs(text, file);
  fclose(file);
  MoveFileExA(staging, path, MOVEFILE_REPLACE_EXISTING);
}

static void say(FILE *stream, const char *text) {
  fputs(text, stream);
  fflush(stream);
}

static const char *child_name(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-child") == 0) return argv[i + 1];
  }
  return NULL;
}

static BOOL WINAPI ignore_console_event(DWORD event) {
  (void)event;
  return TRUE;
}

static int run_child(const char *data, const char *name) {
  SetConsoleCtrlHandler(ignore_console_event, TRUE);
  char ready[32];
  snprintf(ready, sizeof ready, "%lu\n", (unsigned long)GetCurrentProcessId());
  char marker[64];
  snprintf(marker, sizeof marker, "wine-child-%s.txt", name);
  write_marker(data, marker, ready);
  char logs[MAX_PATH * 4];
  snprintf(logs, sizeof logs, "%s\\logs", data);
  char line[128];
  snprintf(line, sizeof line, "child %s still writing\n", name);
  /* Ten minutes, as the server's own limit. */
  for (int i = 0; i < 6000; ++i) {
    fputs(line, stdout);
    fflush(stdout);
    append_text(logs, "sotf_log_wine.txt", line);
    Sleep(100);
  }
  return 124;
}

/* Starts this program again as child NAME with the creation flags given, sharing standard output. */
static BOOL start_child(const char *data, const char *name, DWORD flags) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(NULL, self, sizeof self) == 0) return FALSE;
  char command[MAX_PATH * 6];
  snprintf(command, sizeof command, "\"%s\" -userdatapath \"%s\" -child %s", self, data, name);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started;
  if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, flags, NULL, NULL, &startup, &started)) return FALSE;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return TRUE;
}

int main(int argc, char **argv) {
  const char *data = data_folder(argc, argv);
  const char *child = child_name(argc, argv);
  if (child != NULL) return run_child(data, child);
  char behaviour[64] = "";
  char path[MAX_PATH * 4];
  snprintf(path, sizeof path, "%s\\wine-server-behaviour", data);
  FILE *file = fopen(path, "rb");
  if (file != NULL) {
    size_t n = fread(behaviour, 1, sizeof behaviour - 1, file);
    behaviour[n] = '\0';
    fclose(file);
  }
  append_text(data, "wine-server-starts.txt", "started\n");

  if (strncmp(behaviour, "crash", 5) == 0) {
    say(stdout, "Wine test server starting\n");
    *(volatile int *)NULL = 1;
    return 0;
  }
  if (strncmp(behaviour, "flood ", 6) == 0) {
    say(stdout, "Wine test server starting\n");
    char line[128];
    for (long written = 0, n = 0; written < 10L * 1024 * 1024; ++n) {
      const int length = snprintf(line, sizeof line, "flood line %08ld of a server that talks a lot\n", n);
      fputs(line, stdout);
      written += length;
    }
    fflush(stdout);
    say(stderr, "Error: the last words of a chatty server\n");
    return atoi(behaviour + 6);
  }
  if (strncmp(behaviour, "fail ", 5) == 0) {
    say(stdout, "Wine test server starting\n");
    say(stderr, "Error: the world save could not be opened\n");
    return atoi(behaviour + 5);
  }

  interrupted = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (interrupted == NULL || !SetConsoleCtrlHandler(on_console_event, TRUE)) {
    say(stderr, "Could not register the console control handler\n");
    return 2;
  }

  char logs[MAX_PATH * 4];
  snprintf(logs, sizeof logs, "%s\\logs", data);
  CreateDirectoryA(logs, NULL);
  append_text(logs, "sotf_log_wine.txt", "Server starting\r\nListening\n");
  if (strncmp(behaviour, "children", 8) == 0) {
    const struct {
      const char *name;
      DWORD flags;
    } children[] = {
        {"group", CREATE_NEW_PROCESS_GROUP},
        {"detached", DETACHED_PROCESS},
        {"nowindow", CREATE_NO_WINDOW},
        {"console", CREATE_NEW_CONSOLE},
    };
    for (size_t i = 0; i < sizeof children / sizeof children[0]; ++i) {
      if (!start_child(data, children[i].name, children[i].flags)) {
        say(stderr, "Could not start a child\n");
        return 2;
      }
    }
  }
  say(stdout, "Wine test server listening\n");
  say(stderr, "Wine test server: a line on standard error\n");

  char ready[32];
  snprintf(ready, sizeof ready, "%lu\n", (unsigned long)GetCurrentProcessId());
  write_marker(data, "wine-server-ready.txt", ready);

  if (WaitForSingleObject(interrupted, 10 * 60 * 1000) != WAIT_OBJECT_0) return 124;
  say(stdout, "Ctrl+C received, saving the world\n");
  append_text(logs, "sotf_log_wine.txt", "Saving world\n");
  Sleep(2000);
  append_text(logs, "sotf_log_wine.txt", "Saved\n");
  write_marker(data, "wine-server-saved.txt", "saved\n");
  return 0;
}
