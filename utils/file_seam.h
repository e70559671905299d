/*
 * Test hook of file.cpp, compiled in only when QIRO_FILE_SEAM is defined:
 * the host unit test builds file.cpp into its own binary with it, so that
 * the shared library carries none of this.
 */
#ifndef QIRO_FILE_SEAM_H
#define QIRO_FILE_SEAM_H

/* Called by remove_dir for every entry it has read (name only, "." and
 * ".." left out), before it looks at the entry: a test swaps the entry
 * there, as another process could.  Null: no hook. */
void qiro__test_remove_dir_hook(void (*hook)(const char *name));

#endif
