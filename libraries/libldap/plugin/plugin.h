/*
 * plugin.h - what the plug-in subsystem offers the operations: the
 * configuration file derevaruri.rezi, the process-wide registry of loaded
 * plug-ins and the parameter block the library and a plug-in share.
 *
 * Locks: the process-wide plug-in configuration lock guards the
 * configuration list, its read flag and the registry. Configuration and
 * registry entries are never changed once listed and live until the
 * process ends, so a pointer handed out stays valid after the lock is
 * released. No lock is held while a plug-in's code runs (library
 * constructors included).
 */
#ifndef VELORN_PLUGIN_PLUGIN_H
#define VELORN_PLUGIN_PLUGIN_H

#include <stddef.h>

#include "ldap.h"

/* ---- parameter block (ldap_pblock) -------------------------------------- */
struct ldap_pblock_entry {
    int pe_key;
    void *pe_value;
    ldap_pblock_entry *pe_next;
    ldap_pblock_entry *pe_prev;
};
struct ldap_pblock {
    ldap_pblock_entry *pb_head;
    ldap_pblock_entry *pb_tail;
};

/* An empty block, NULL when out of memory. */
ldap_pblock *ldap_pblock_new() noexcept;
/* Releases the entries and the block; NULL is ignored. */
void ldap_pblock_destroy(ldap_pblock *pb) noexcept;
/* Drops one key (nothing when absent). */
void ldap_pblock_remove(ldap_pblock *pb, int key) noexcept;

/* ---- configuration file (ldap_plugin) ----------------------------------- */
#define LDAP_PLUGIN_CONF_NAME "derevaruri.rezi"
#define LDAP_PLUGIN_CONF_ENV  "VELORNLDAP_CONF"
/* Lines longer than this (without their line end) are dropped whole. */
#define LDAP_PLUGIN_CONF_LINE_MAX 511
/* A configuration file larger than this is refused. */
#define LDAP_PLUGIN_CONF_SIZE_MAX (1024 * 1024)

struct ldap_conf_entry {
    char *ce_line;       /* the line as read, without its line end */
    char *ce_keyword;
    plugin_info ce_info;
    ldap_conf_entry *ce_next;
    ldap_conf_entry *ce_prev;
};

/* Cuts text into configuration entries (a list in file order, NULL when
 * no line is kept). 0 or LDAP_NO_MEMORY, in which case *list is NULL and
 * nothing is left allocated. */
int ldap_conf_parse(const char *text, size_t len, ldap_conf_entry **list) noexcept;
void ldap_conf_free(ldap_conf_entry *list) noexcept;

/* Reads the configuration file once per process: 0 (now or earlier),
 * LDAP_PLUGIN_CONF_NOT_OPENED (no trusted file found or readable; a later
 * call looks again), LDAP_NO_MEMORY, LDAP_LOCK_ERROR. */
int ldap_read_conf_file() noexcept;
/* The first entry with this keyword, type and name (exact comparison), or
 * NULL. Reads nothing: ldap_read_conf_file first. */
const ldap_conf_entry *ldap_conf_entry_get(const char *keyword, const char *type, const char *name) noexcept;

/* ---- registry ------------------------------------------------------------ */
struct ldap_gpt {
    plugin_info gp_info;      /* copies */
    LDAP_PLUGIN_FN gp_bind;   /* key 301 after initialisation */
    LDAP_PLUGIN_FN gp_init;
    LDAP_PLUGIN_FN gp_close;  /* key 302 after initialisation, may be NULL */
    ldap_gpt *gp_next;
};

/* The registry entry of type and name, or NULL. */
const ldap_gpt *ldap_gpt_get(const char *type, const char *name) noexcept;
bool ldap_plugin_registered(const char *type, const char *name) noexcept;
/* Loads info's library, resolves and calls its initialisation function,
 * and (with the register flag, or when no such plug-in is registered)
 * adds it to the registry. Result codes as ldap_register_plugin. */
int ldap_register_plugin_direct(const plugin_info *info, int register_flag) noexcept;
/* Opens library (everything from its last '.' in the file name replaced by
 * "." LDAP_PLUGIN_LIB_EXT) through the run-time loader: 0 with *handle, or
 * LDAP_PLUGIN_NOT_LOADED / LDAP_NO_MEMORY. */
int ldap_load_plugin(const char *library, void **handle) noexcept;

/* ---- path utilities (ldap_utils) ---------------------------------------- */
/* This system's directory separator and the file ending of a plug-in
 * library. */
#ifdef _WIN32
#define LDAP_PATH_SEP '\\'
#define LDAP_PLUGIN_LIB_EXT "dll"
#else
#define LDAP_PATH_SEP '/'
#define LDAP_PLUGIN_LIB_EXT "so"
#endif
/* dir + LDAP_PATH_SEP + name, or NULL. */
char *ldap_path_join(const char *dir, const char *name) noexcept;
/* name without everything from the last sep of its final path component,
 * then sep and ending; sep 0 joins name and ending. NULL when out of
 * memory. */
char *ldap_path_replace_ext(const char *name, char sep, const char *ending) noexcept;
/* Whether path can be opened for reading. */
bool ldap_file_exists(const char *path) noexcept;

/* ---- files the library trusts (ldap_trust, ldap_trust_win) --------------- */
/* Reads the whole of path when it may configure the code this process
 * runs: a regular file nobody but its owner (or the system) may change,
 * of at most max octets. 0 with *text (malloc'd, *len octets),
 * LDAP_PLUGIN_CONF_NOT_OPENED when absent, unreadable or refused
 * (traced), LDAP_NO_MEMORY. */
int ldap_read_trusted_file(const char *path, size_t max, char **text, size_t *len) noexcept;
/* Whether the process runs with raised privileges taken from its program
 * file (set-user-id and the like): 1 or 0. Windows has no such thing. */
int ldap_os_secure_process() noexcept;

/* ---- test hooks ---------------------------------------------------------- */
/* Whether the process runs with raised privileges (ldap_os_secure_process
 * by default); tests may replace the probe. */
extern int (*ldap_plugin_secure_probe)();
/* Forgets the configuration and the registry (libraries stay loaded).
 * Tests only: no other thread may use plug-ins meanwhile. */
void ldap_plugin_reset_state() noexcept;

#endif
