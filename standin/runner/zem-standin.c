// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* zem-standin: runs one command, and all it starts, on the host stand-in of
 * libzem.so.1, which is installed where the loader never looks by itself. */
#define _GNU_SOURCE
#include "runner-paths.h"
#include "escape.h"
#include "note.h"
#include "service-file.h"

#include <glib.h>

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* COMMAND's status when the runner itself fails. */
#define RUNNER_FAILED 125

static const char usage[] =
  "Usage: zem-standin [--service FILE] [--trace FILE] [--] COMMAND [ARG...]\n"
  "       zem-standin --record FILE [--allow-changes] [--] COMMAND [ARG...]\n"
  "       zem-standin --write-demo FILE\n"
  "\n"
  "Runs COMMAND with the stand-in of libzem.so.1 first on the library path.\n"
  "\n"
  "  --service FILE     serve the state in FILE and write changes back to it\n"
  "                     (default: $ZEM_SERVICE, else the built-in demo); its\n"
  "                     faults count the calls of every process of the run\n"
  "  --trace FILE       append a line to FILE for every library call, led by\n"
  "                     the caller's pid\n"
  "  --write-demo FILE  write the built-in demo as a service file to start from\n"
  "                     ('-': standard output); FILE must not exist yet\n"
  "  --record FILE      run COMMAND on the library it loads anyway (on a device,\n"
  "                     the device's) and add what it answers to FILE, a service\n"
  "                     file; changes are refused. With --service or --trace,\n"
  "                     the stand-in answers\n"
  "  --allow-changes    with --record: pass changes on to the service\n"
  "  -h, --help         show this help and exit\n"
  "  --version          show the version and exit\n"
  "\n"
  "Exits with COMMAND's status, 128+N when COMMAND dies by signal N, 127 when\n"
  "COMMAND is not found, 126 when it cannot be run, 125 when zem-standin fails: also\n"
  "after COMMAND has run, when the recording was not written or not merged, or\n"
  "the trace could not be opened.\n";

/* The run's private folder: its parent's descriptor, its name there, and
 * its own descriptor, which the command's processes inherit a copy of. */
static int run_parent = -1;
static gchar *run_name;
static int run_fd = -1;
/* Its absolute path, as made. */
static gchar *run_path;

/* How the runner was started, should /proc be missing. */
static const char *invoked_as;

/* The first of SIGHUP, SIGINT, SIGTERM that reached the runner. */
static volatile sig_atomic_t stopped_by;

static void
remove_entries (int dir)
{
  DIR *d;
  struct dirent *e;
  int fd = dup (dir);

  if (fd < 0 || !(d = fdopendir (fd)))
    {
      if (fd >= 0)
        close (fd);
      return;
    }
  while ((e = readdir (d)))
    {
      int sub;

      if (strcmp (e->d_name, ".") == 0 || strcmp (e->d_name, "..") == 0)
        continue;
      if (unlinkat (dir, e->d_name, 0) == 0 || (errno != EISDIR && errno != EPERM))
        continue;
      sub = openat (dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (sub < 0)
        continue;
      remove_entries (sub);
      close (sub);
      unlinkat (dir, e->d_name, AT_REMOVEDIR);
    }
  closedir (d);
}

static void
remove_run_folder (void)
{
  struct stat held, named;

  if (run_fd < 0)
    return;
  remove_entries (run_fd);
  /* Only the folder made for this run, should its name have moved. */
  if (fstat (run_fd, &held) == 0
      && fstatat (run_parent, run_name, &named, AT_SYMLINK_NOFOLLOW) == 0
      && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    unlinkat (run_parent, run_name, AT_REMOVEDIR);
  close (run_fd);
  run_fd = -1;
}

/* Ends the runner with MESSAGE, which it takes, on standard error. */
static void G_GNUC_NORETURN
end (int status, gchar *message)
{
  gchar *shown = escape_shown (message);

  fprintf (stderr, "zem-standin: %s\n", shown);
  g_free (shown);
  g_free (message);
  remove_run_folder ();
  exit (status);
}

static void G_GNUC_NORETURN G_GNUC_PRINTF (2, 3)
fail (int status, const char *format, ...)
{
  va_list args;
  gchar *message;

  va_start (args, format);
  message = g_strdup_vprintf (format, args);
  va_end (args);
  end (status, message);
}

static void G_GNUC_NORETURN G_GNUC_PRINTF (1, 2)
usage_error (const char *format, ...)
{
  va_list args;
  gchar *message, *hint;

  va_start (args, format);
  message = g_strdup_vprintf (format, args);
  va_end (args);
  hint = g_strconcat (message, "; try 'zem-standin --help'", NULL);
  g_free (message);
  end (RUNNER_FAILED, hint);
}

/* PATH made absolute, as COMMAND may change folder. */
static gchar *
absolute (const char *path)
{
  g_autofree gchar *cwd = NULL;

  if (g_path_is_absolute (path))
    return g_strdup (path);
  cwd = g_get_current_dir ();
  return g_strconcat (cwd, g_str_has_suffix (cwd, "/") ? "" : "/", path, NULL);
}

/* PATH as compiled in: a relative one is taken from this program's folder, so
 * that a staged or moved prefix finds its own stand-in. */
static gchar *
from_here (const char *path)
{
  g_autofree gchar *self = NULL, *here = NULL, *joined = NULL;
  char *resolved;

  if (g_path_is_absolute (path))
    return g_strdup (path);
  self = g_file_read_link ("/proc/self/exe", NULL);
  here = g_path_get_dirname (self ? self : invoked_as);
  joined = g_build_filename (here, path, NULL);
  /* GLib's allocator is malloc's. */
  resolved = realpath (joined, NULL);
  return resolved ? resolved : g_steal_pointer (&joined);
}

/* The demo as the install holds it, read as a service file is. */
static GString *
read_demo (const char *demo_file)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (ServiceFile) file = service_file_reach (demo_file, TRUE, "read", "the demo ", &error);
  GString *text = file ? service_file_read (file, "read", demo_file, "the demo ", &error) : NULL;

  if (!text)
    end (RUNNER_FAILED, g_strdup (error->message));
  return text;
}

/* The demo goes only into a file that this call makes, in the folder the
 * walk holds: whatever lies at OUT already (a file, a link, a FIFO, a
 * device) fails the open itself. Returns why it was not written, or NULL;
 * what it holds is freed before the runner ends on it. */
static gchar *
demo_written (GString *text, const char *out)
{
  g_autoptr (ServiceFile) file = NULL;
  g_autoptr (GError) error = NULL;
  const gchar *reason = NULL;
  struct stat made = { 0 };
  gboolean written;
  int fd, saved;

  if (strcmp (out, "-") == 0)
    return service_file_write (STDOUT_FILENO, text->str, text->len) ? NULL
      : g_strdup_printf ("cannot write to standard output: %s", g_strerror (errno));
  if (!(file = service_file_reach (out, FALSE, "write", "", &error)))
    return g_strdup (error->message);
  /* A file size limit fails the write, which is then undone, instead of
   * killing the runner; nothing is spawned after it. */
  signal (SIGXFSZ, SIG_IGN);
  fd = service_file_open (file, NULL, O_WRONLY | O_CREAT, 0666, &reason);
  if (fd < 0 && errno == EEXIST)
    return g_strdup_printf ("'%s' exists; the demo is written only to a new file", out);
  if (fd < 0)
    return g_strdup_printf ("cannot write '%s': %s", out, reason ? reason : g_strerror (errno));
  written = fstat (fd, &made) == 0 && service_file_write (fd, text->str, text->len);
  saved = errno;
  if (close (fd) != 0 && written)
    {
      written = FALSE;
      saved = errno;
    }
  if (written)
    return NULL;
  /* A torn demo is no file to start from; remove it while it is ours. */
  service_file_remove (file, &made);
  return g_strdup_printf ("cannot write '%s': %s", out, g_strerror (saved));
}

static void
write_demo (const char *demo_file, const char *out)
{
  GString *text = read_demo (demo_file);
  gchar *why = demo_written (text, out);

  g_string_free (text, TRUE);
  if (why)
    end (RUNNER_FAILED, why);
}

/* A folder of the run's own, which no other user can fill, and which goes
 * when the runner ends. */
static void
make_run_folder (void)
{
  static const char letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const char *tmp = g_getenv ("TMPDIR");
  g_autofree gchar *tmp_path = NULL;
  struct stat st;
  int tries;

  if (!tmp || !*tmp)
    tmp = "/tmp";
  tmp_path = absolute (tmp);
  run_parent = open (tmp, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  for (tries = 0; run_parent >= 0 && tries < 100; tries++)
    {
      char name[] = RUNNER_FOLDER_PREFIX "XXXXXX";
      gsize k;

      G_STATIC_ASSERT (sizeof name == sizeof RUNNER_FOLDER_PREFIX + RUNNER_FOLDER_RANDOM);
      for (k = sizeof RUNNER_FOLDER_PREFIX - 1; k < sizeof name - 1; k++)
        name[k] = letters[g_random_int_range (0, sizeof letters - 1)];
      if (mkdirat (run_parent, name, 0700) < 0)
        {
          if (errno == EEXIST)
            continue;
          break;
        }
      run_name = g_strdup (name);
      run_path = g_build_filename (tmp_path, name, NULL);
      run_fd = openat (run_parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      /* Its readers want it 0700 exactly, whatever the umask left. */
      if (run_fd < 0 || fstat (run_fd, &st) < 0 || st.st_uid != geteuid ()
          || (st.st_mode & 0077) != 0 || fchmod (run_fd, 0700) < 0)
        {
          /* Not the folder just made: nothing of it is the runner's to remove. */
          if (run_fd >= 0)
            close (run_fd);
          run_fd = -1;
          break;
        }
      return;
    }
  fail (RUNNER_FAILED, "cannot make a temporary folder in %s", tmp);
}

/* The ELF class and machine of the file at PATH. */
static gboolean
elf_kind (const char *path, guint *kind)
{
  unsigned char h[EI_NIDENT + 4];
  gssize n;
  int fd = open (path, O_RDONLY | O_NOCTTY | O_CLOEXEC);

  if (fd < 0)
    return FALSE;
  n = read (fd, h, sizeof h);
  close (fd);
  if (n != sizeof h || memcmp (h, ELFMAG, SELFMAG) != 0)
    return FALSE;
  /* e_machine follows e_type, in the file's byte order. */
  *kind = h[EI_CLASS] << 16
    | (h[EI_DATA] == ELFDATA2MSB ? h[EI_NIDENT + 2] << 8 | h[EI_NIDENT + 3]
                                 : h[EI_NIDENT + 3] << 8 | h[EI_NIDENT + 2]);
  return TRUE;
}

/* The lists the runner adds to, and the characters each is split at: a
 * path holding one would name other files, some of them relative to
 * whatever folder the command runs in. */
static const struct {
  const char *variable;
  const char *splits;
} lists[] = {
  { "PATH", ":" },
  { "LD_LIBRARY_PATH", ":;" },
  { "LD_PRELOAD", " :" },
  { "QEMU_SET_ENV", "," },
};

static void
check_list (const char *variable, const char *what, const char *value)
{
  gsize i;

  for (i = 0; i < G_N_ELEMENTS (lists) && strcmp (lists[i].variable, variable) != 0; i++)
    ;
  g_assert (i < G_N_ELEMENTS (lists));
  for (const char *c = lists[i].splits; *c; c++)
    if (strchr (value, *c))
      fail (RUNNER_FAILED, "cannot put %s '%s' into %s: it holds '%c', at which the list splits",
            what, value, variable, *c);
}

static void
prepend (const char *variable, const char *what, const char *value)
{
  const char *was = g_getenv (variable);
  g_autofree gchar *joined = g_strconcat (value, was && *was ? ":" : "", was && *was ? was : "",
                                          NULL);

  check_list (variable, what, value);
  g_setenv (variable, joined, TRUE);
}

/* The recorder is preloaded only into processes of its own architecture. One
 * of another (the device's, when this runner is the build machine's) is
 * handed to the emulator that runs the device's programs, so that the host's
 * shells and tools never try to load it. */
static void
preload_recorder (const char *recorder)
{
  const char *preload = g_getenv ("LD_PRELOAD"), *guest = g_getenv ("QEMU_SET_ENV");
  g_autofree gchar *set = NULL;
  guint ours, its;

  if (!elf_kind ("/proc/self/exe", &ours) || !elf_kind (recorder, &its) || ours == its)
    {
      prepend ("LD_PRELOAD", "the recorder", recorder);
      return;
    }
  check_list ("LD_PRELOAD", "the recorder", recorder);
  check_list ("QEMU_SET_ENV", "the recorder", recorder);
  if (preload)
    check_list ("QEMU_SET_ENV", "LD_PRELOAD", preload);
  set = g_strconcat (guest && *guest ? guest : "", guest && *guest ? "," : "",
                     "LD_PRELOAD=", recorder, preload && *preload ? ":" : "",
                     preload && *preload ? preload : "", NULL);
  g_setenv ("QEMU_SET_ENV", set, TRUE);
}

static void
note_stop (int signum)
{
  if (!stopped_by)
    stopped_by = signum;
}

/* The run folder goes on these too; a signal ignored on entry stays ignored,
 * for the runner and for COMMAND. */
static void
catch_stops (void)
{
  static const int stops[] = { SIGHUP, SIGINT, SIGTERM };
  struct sigaction sa = { .sa_handler = note_stop, .sa_flags = SA_RESTART };
  gsize i;

  sigemptyset (&sa.sa_mask);
  for (i = 0; i < G_N_ELEMENTS (stops); i++)
    {
      struct sigaction was;

      if (sigaction (stops[i], NULL, &was) == 0 && was.sa_handler != SIG_IGN)
        sigaction (stops[i], &sa, NULL);
    }
}

/* The file that exec would run for NAME, with the shell's status and message
 * when there is none. */
static gchar *
find_command (const char *name)
{
  gchar *path;

  if (!strchr (name, '/'))
    {
      path = g_find_program_in_path (name);
      if (!path)
        fail (127, "%s: command not found", name);
      return path;
    }
  if (!g_file_test (name, G_FILE_TEST_EXISTS))
    fail (127, "%s: command not found", name);
  if (g_file_test (name, G_FILE_TEST_IS_DIR))
    fail (126, "%s: is a folder", name);
  if (!g_file_test (name, G_FILE_TEST_IS_EXECUTABLE))
    fail (126, "%s: not executable", name);
  return g_strdup (name);
}

/* What one process of the command noted as failed, of the runner's own work. */
static gboolean
runner_work_failed (void)
{
  struct stat st;

  return fstatat (run_fd, "failed", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (st.st_mode)
    && st.st_size > 0;
}

typedef struct {
  gchar *service, *trace, *demo_out, *record;
  gboolean allow_changes, help, version;
} Options;

/* What the command's processes need of the run: its folder, by a
 * descriptor they inherit, whatever folder or name it is moved to, and by
 * its path for those that closed the descriptor. */
static void
hand_on_run_folder (void)
{
  int fd = openat (run_fd, ".", O_PATH | O_DIRECTORY | O_NOCTTY);

  if (fd < 0 || !runner_folder_hand (fd, run_path))
    fail (RUNNER_FAILED, "cannot hand on the run's folder: %s", g_strerror (errno));
}

/* A FILE an option names; the paths the command gets are absolute, as it
 * may change folder. */
static void
check_file (const char *option, gchar **value, gboolean make_absolute)
{
  gchar *was = *value;

  if (!was)
    return;
  if (!*was)
    usage_error ("option '%s' needs a FILE, not an empty name", option);
  if (make_absolute)
    {
      *value = absolute (was);
      g_free (was);
    }
}

/* The options end at COMMAND (GOption's strict POSIX order); returns where
 * COMMAND starts. Unknown options are left in place, to be named here. */
static int
parse_options (int *argc, char ***argv, Options *o)
{
  const GOptionEntry entries[] = {
    { "service", 0, 0, G_OPTION_ARG_FILENAME, &o->service, NULL, NULL },
    { "trace", 0, 0, G_OPTION_ARG_FILENAME, &o->trace, NULL, NULL },
    { "write-demo", 0, 0, G_OPTION_ARG_FILENAME, &o->demo_out, NULL, NULL },
    { "record", 0, 0, G_OPTION_ARG_FILENAME, &o->record, NULL, NULL },
    { "allow-changes", 0, 0, G_OPTION_ARG_NONE, &o->allow_changes, NULL, NULL },
    { "help", 'h', 0, G_OPTION_ARG_NONE, &o->help, NULL, NULL },
    { "version", 0, 0, G_OPTION_ARG_NONE, &o->version, NULL, NULL },
    { NULL, 0, 0, 0, NULL, NULL, NULL },
  };
  GOptionContext *context = g_option_context_new (NULL);
  /* Only a last option can lack its FILE. */
  g_autofree gchar *last = g_strdup ((*argv)[*argc - 1]);
  gboolean parsed;

  g_option_context_set_help_enabled (context, FALSE);
  g_option_context_set_strict_posix (context, TRUE);
  g_option_context_set_ignore_unknown_options (context, TRUE);
  g_option_context_add_main_entries (context, entries, NULL);
  parsed = g_option_context_parse (context, argc, argv, NULL);
  g_option_context_free (context);
  if (!parsed)
    usage_error ("option '%s' needs a FILE", last);
  if (*argc > 1 && (*argv)[1][0] == '-' && strcmp ((*argv)[1], "--") != 0)
    usage_error ("unknown option '%s'", (*argv)[1]);
  check_file ("--service", &o->service, TRUE);
  check_file ("--trace", &o->trace, TRUE);
  check_file ("--write-demo", &o->demo_out, FALSE);
  check_file ("--record", &o->record, TRUE);
  return *argc > 1 && strcmp ((*argv)[1], "--") == 0 ? 2 : 1;
}

/* The stand-in, the recorder, or both, in front of COMMAND. */
static void
put_in_front (const Options *o)
{
  /* A recording is of the library COMMAND would load anyway, unless the
   * stand-in is asked for. */
  if (!o->record || o->service || o->trace)
    {
      g_autofree gchar *standin_dir = from_here (STANDIN_DIR);
      g_autofree gchar *lib = g_build_filename (standin_dir, "libzem.so.1", NULL);

      if (!g_file_test (lib, G_FILE_TEST_EXISTS))
        fail (RUNNER_FAILED, "the stand-in is missing: %s", lib);
      prepend ("LD_LIBRARY_PATH", "the stand-in's folder", standin_dir);
      if (o->service)
        g_setenv ("ZEM_SERVICE", o->service, TRUE);
      if (o->trace)
        g_setenv ("ZEM_TRACE", o->trace, TRUE);
    }
  if (o->record)
    {
      g_autofree gchar *recorder = from_here (RECORDER);

      if (!g_file_test (recorder, G_FILE_TEST_EXISTS))
        fail (RUNNER_FAILED, "the recorder is missing: %s", recorder);
      preload_recorder (recorder);
      g_setenv ("ZEM_RECORD", o->record, TRUE);
      if (o->allow_changes)
        g_setenv ("ZEM_RECORD_ALLOW_CHANGES", "1", TRUE);
      else
        g_unsetenv ("ZEM_RECORD_ALLOW_CHANGES");
    }
}

int
main (int argc, char **argv)
{
  /* Static, so that what it holds stays reachable on every way out. */
  static Options o;
  g_autofree gchar *demo_file = NULL, *path = NULL;
  g_autoptr (GError) error = NULL;
  gint wait_status, status;
  int i;

  invoked_as = argv[0];
  i = parse_options (&argc, &argv, &o);
  if (o.help)
    {
      fputs (usage, stdout);
      return fflush (stdout) == 0 ? 0 : RUNNER_FAILED;
    }
  if (o.version)
    {
      printf ("zem-standin %s\n", VERSION);
      return fflush (stdout) == 0 ? 0 : RUNNER_FAILED;
    }

  demo_file = from_here (DEMO_FILE);
  if (o.demo_out)
    {
      if (i < argc)
        usage_error ("--write-demo takes no COMMAND");
      write_demo (demo_file, o.demo_out);
      return 0;
    }
  if (o.allow_changes && !o.record)
    usage_error ("--allow-changes goes with --record");
  if (i >= argc)
    usage_error ("no COMMAND given");

  /* The build tree's runner puts the build tree's tool first on PATH; the
   * installed one has none, its tool being on PATH already. */
  if (*TOOL_DIR)
    prepend ("PATH", "the tool's folder", TOOL_DIR);
  path = find_command (argv[i]);

  catch_stops ();
  make_run_folder ();
  hand_on_run_folder ();

  put_in_front (&o);

  if (stopped_by)
    {
      remove_run_folder ();
      return 128 + stopped_by;
    }
  /* argv[i] stays COMMAND's own name, as exec gives it. */
  argv[i - 1] = path;
  if (!g_spawn_sync (NULL, argv + i - 1, NULL,
                     G_SPAWN_FILE_AND_ARGV_ZERO | G_SPAWN_CHILD_INHERITS_STDIN
                     | G_SPAWN_LEAVE_DESCRIPTORS_OPEN,
                     NULL, NULL, NULL, NULL, &wait_status, &error))
    fail (g_error_matches (error, G_SPAWN_ERROR, G_SPAWN_ERROR_NOENT) ? 127 : 126, "%s: %s",
          argv[i], error->message);

  if (stopped_by)
    status = 128 + stopped_by;
  else if (WIFSIGNALED (wait_status))
    status = 128 + WTERMSIG (wait_status);
  else
    status = WEXITSTATUS (wait_status);
  /* What failed was said on standard error as it happened. */
  if (!stopped_by && runner_work_failed ())
    status = RUNNER_FAILED;
  remove_run_folder ();
  return status;
}
