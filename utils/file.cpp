/*
 * File, cache and process helpers: blocking calls that report failure by
 * their result and, where useful, one line on standard output.  None of
 * them retries; partial results stay.
 */

/* 64-bit offsets, sizes and inode numbers on the 32-bit target: large
 * files copy and drop, and directories on large file systems list. */
#define _FILE_OFFSET_BITS 64

#include "libutils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "64-bit file offsets");

namespace {

const size_t k_path_buf = 256;

/* Closes every descriptor from 3 below limit, in the child between fork
 * and exec (only async-signal-safe calls). */
void close_from_3(rlim_t limit)
{
	if (limit <= 3)
		return;
#ifdef SYS_close_range
	/* One call where the kernel has it; the same descriptors. */
	unsigned int last = limit - 1 > 0xffffffffu
				    ? 0xffffffffu
				    : static_cast<unsigned int>(limit - 1);
	if (syscall(SYS_close_range, 3u, last, 0u) == 0)
		return;
#endif
	for (rlim_t fd = 3; fd < limit; fd++)
		close(static_cast<int>(fd));
}

/*
 * SIGINT and SIGQUIT are process-wide: concurrent commands share one
 * "ignored" period.  The first to start saves the caller's actions and
 * ignores both, the last to end puts them back; one call alone would
 * otherwise save another call's ignoring actions and restore those.
 */
pthread_mutex_t g_signals_lock = PTHREAD_MUTEX_INITIALIZER;
unsigned g_signals_users;
struct sigaction g_saved_int, g_saved_quit;

/* Copies the caller's actions into *old_int and *old_quit for the child. */
void ignore_int_quit(struct sigaction *old_int, struct sigaction *old_quit)
{
	pthread_mutex_lock(&g_signals_lock);
	if (g_signals_users++ == 0) {
		struct sigaction ignore;
		memset(&ignore, 0, sizeof(ignore));
		ignore.sa_handler = SIG_IGN;
		sigemptyset(&ignore.sa_mask);
		ignore.sa_flags = 0;
		sigaction(SIGINT, &ignore, &g_saved_int);
		sigaction(SIGQUIT, &ignore, &g_saved_quit);
	}
	*old_int = g_saved_int;
	*old_quit = g_saved_quit;
	pthread_mutex_unlock(&g_signals_lock);
}

void restore_int_quit(void)
{
	pthread_mutex_lock(&g_signals_lock);
	if (--g_signals_users == 0) {
		sigaction(SIGINT, &g_saved_int, nullptr);
		sigaction(SIGQUIT, &g_saved_quit, nullptr);
	}
	pthread_mutex_unlock(&g_signals_lock);
}

int remove_tree(const char *path);

#ifdef QIRO_FILE_SEAM
void (*g_remove_dir_hook)(const char *name);
#endif

} // namespace

#ifdef QIRO_FILE_SEAM
#include "file_seam.h"
void qiro__test_remove_dir_hook(void (*hook)(const char *name))
{
	g_remove_dir_hook = hook;
}
#endif

extern "C" {

int qiro_system(const char *command)
{
	/* No command, nothing to start. */
	if (!command)
		return -1;

	sigset_t chld, old_mask;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	pthread_sigmask(SIG_BLOCK, &chld, &old_mask);

	struct sigaction old_int, old_quit;
	ignore_int_quit(&old_int, &old_quit);

	/* Read before fork: the child may only make async-signal-safe calls. */
	struct rlimit nofile;
	rlim_t limit = 0;
	if (getrlimit(RLIMIT_NOFILE, &nofile) == 0)
		limit = nofile.rlim_cur;

	pid_t pid = fork();
	if (pid == 0) {
		sigaction(SIGINT, &old_int, nullptr);
		sigaction(SIGQUIT, &old_quit, nullptr);
		pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
		close_from_3(limit);
		execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
		_exit(127);
	}

	int rc = 0;
	if (pid < 0) {
		rc = -1;
	} else {
		int status;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
	}

	restore_int_quit();
	pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
	return rc;
}

int cp_process(const char *dst, const char *src)
{
	if (!dst || !src) {
		puts("NULL input path");
		return -1;
	}
	if (strcmp(dst, src) == 0) {
		puts("dst&src path same");
		return -1;
	}

	int in = open(src, O_RDONLY | O_CLOEXEC);
	if (in < 0) {
		printf("open:%s error\n", src);
		return -1;
	}
	struct stat st;
	if (fstat(in, &st) != 0) {
		printf("stat:%s error\n", src);
		close(in);
		return -1;
	}
	/* The same file by another name (a link, "./" or ".."): creating
	 * dst would truncate src and lose its data. */
	struct stat dst_st;
	if (stat(dst, &dst_st) == 0 && dst_st.st_dev == st.st_dev &&
	    dst_st.st_ino == st.st_ino) {
		puts("dst&src path same");
		close(in);
		return -1;
	}
	/* Permission bits only: a copy never gains set-id or sticky bits. */
	int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
		       st.st_mode & 0777);
	if (out < 0) {
		printf("creat:%s error\n", dst);
		close(in);
		return -1;
	}

	char buf[4096];
	for (;;) {
		ssize_t n = read(in, buf, sizeof(buf));
		if (n == 0)
			break;
		if (n < 0) {
			puts("read in_file error");
			close(in);
			close(out);
			return -1;
		}
		if (write(out, buf, static_cast<size_t>(n)) != n) {
			puts("write to out_file error");
			close(in);
			close(out);
			return -1;
		}
	}

	if (close(in) != 0) {
		puts("close in or out fd error");
		/* Still release dst: a failed close of src says nothing about
		 * it, and leaving it open would leak a descriptor per call. */
		close(out);
		return -1;
	}
	if (close(out) != 0) {
		puts("close in or out fd error");
		return -1;
	}
	return 0;
}

int change_drop_caches(int value)
{
	static const char k_path[] = "/proc/sys/vm/drop_caches";

	if (value < 1 || value > 3) {
		puts("input value error");
		return -1;
	}
	/* Write-only: later kernels make the control write-only (mode 0200)
	 * and refuse an open for reading, even to root. */
	int fd = open(k_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		printf("open:%s error\n", k_path);
		return -1;
	}
	char digit = static_cast<char>('0' + value);
	ssize_t ignored = write(fd, &digit, 1);
	(void)ignored;
	close(fd);
	return 0;
}

int mkdir_recursively(const char *path)
{
	if (!path) {
		puts("input dir_path null");
		return -1;
	}
	size_t len = strlen(path);
	if (len == 0)
		return -1;
	/* The buffer holds 255 characters; a longer path would overrun it. */
	if (len >= k_path_buf) {
		puts("input dir_path too long");
		return -1;
	}
	char buf[k_path_buf];
	memcpy(buf, path, len + 1);

	/* From the second character: a leading "/" is no name to create. */
	for (size_t i = 1; i < len; i++) {
		if (buf[i] != '/')
			continue;
		buf[i] = '\0';
		if (access(buf, F_OK) != 0)
			mkdir(buf, 0777);
		buf[i] = '/';
	}
	if (access(buf, F_OK) != 0)
		mkdir(buf, 0777);
	return 0;
}

int remove_dir(const char *path)
{
	if (!path) {
		puts("input dir_path null");
		return -1;
	}
	return remove_tree(path);
}

int sync_file_cache(int fd) { return fdatasync(fd); }

int drop_file_cache_range(int fd, int64_t offset, int64_t length, int sync)
{
	if (length <= 0 || fd < 0)
		return 0;
	if (sync && sync_file_cache(fd) != 0)
		return -1;
	/* posix_fadvise returns the error number instead of setting errno. */
	int err = posix_fadvise(fd, static_cast<off_t>(offset),
				static_cast<off_t>(length), POSIX_FADV_DONTNEED);
	return err == 0 ? 0 : -1;
}

int drop_file_cache(int fd, int sync)
{
	if (fd < 0)
		return -1;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return -1;
	return drop_file_cache_range(fd, 0, st.st_size, sync);
}

} // extern "C"

namespace {

int open_dir_at(int dir_fd, const char *name)
{
	/* Never through a link: a directory swapped for one during the walk
	 * fails here and is then unlinked as the link it has become. */
	return openat(dir_fd, name,
		      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/*
 * Removes every entry of the directory open on fd (which it closes),
 * whose own path is path_len characters long.  Each entry is reached from
 * its directory's descriptor, so no path is resolved twice and no link is
 * followed.  Entry paths are still held to the 255 characters of the path
 * the call has always formed: that keeps the walk's depth, and with it the
 * descriptors and stack it holds, bounded.
 */
void remove_entries(int fd, size_t path_len)
{
	DIR *dir = fdopendir(fd);
	if (!dir) {
		close(fd);
		return;
	}
	struct dirent *ent;
	while ((ent = readdir(dir)) != nullptr) {
		const char *name = ent->d_name;
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
			continue;
#ifdef QIRO_FILE_SEAM
		if (g_remove_dir_hook)
			g_remove_dir_hook(name);
#endif
		size_t entry_len = path_len + 1 + strlen(name);
		if (entry_len >= k_path_buf) {
			puts("dir entry path too long");
			continue;
		}
		/* The entry's type only saves a system call: a file that is
		 * a directory by now fails to unlink and is opened below. */
		bool dir_type = ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN;
		if (!dir_type && unlinkat(dirfd(dir), name, 0) == 0)
			continue;
		int sub = open_dir_at(dirfd(dir), name);
		if (sub < 0) {
			unlinkat(dirfd(dir), name, 0); /* not a directory */
			continue;
		}
		remove_entries(sub, entry_len);
		unlinkat(dirfd(dir), name, AT_REMOVEDIR);
	}
	closedir(dir);
}

int remove_tree(const char *path)
{
	int fd = open_dir_at(AT_FDCWD, path);
	if (fd < 0) {
		perror("opendir");
		return -1;
	}
	remove_entries(fd, strlen(path));
	return rmdir(path) == 0 ? 0 : -1;
}

} // namespace
