// How a kept connection becomes again what a new connection to its data source is, per driver.
//
// PostgreSQL: DISCARD ALL ends what a session can hold (role and session authorization,
// settings, temporary tables, advisory locks, prepared statements, cursors, LISTEN, sequence
// values), but it also resets what the connect itself set (the driver's DateStyle and
// extra_float_digits, the data source's ConnSettings such as search_path or
// standard_conforming_strings). Those are read right after the connect, as the settings whose
// source is the session, and set again after each DISCARD ALL.
//
// Every other driver has no complete reset (SQLite: last_insert_rowid(), temporary tables,
// PRAGMA settings, attached databases; MariaDB: SQL_ATTR_RESET_CONNECTION resets nothing), so
// the session is replaced by a new connect. SQLite only when the session may have changed: a
// plain SELECT changes nothing of a SQLite session (its PRAGMA functions only read, and the
// driver runs one statement per call), so a connection on which nothing else ran since its
// connect is still a fresh session. Elsewhere a SELECT can change the session (PostgreSQL's
// set_config() and advisory locks, MariaDB's user variables and GET_LOCK).
#pragma once

#include "db/odbc_connection.h"

enum class CSessionRenewal {
  kReset,              // the session is reset in place (PostgreSQL)
  kConnect,            // the session is replaced by a new connection
  kConnectWhenChanged  // kConnect once anything but a plain SELECT ran on it (SQLite)
};

CSessionRenewal SessionRenewalOf(const COdbcConnection& connection);

// Run right after a connection is made, before any request's statement: records on the
// connection what a reset must set again. False when that cannot be read, and the connection
// is then not to be kept.
bool CaptureConnectSettings(COdbcConnection& connection);

// Ends a transaction that a template opened with its own BEGIN while autocommit was on, which
// SQLTransact does not see (the driver's own transaction is ended by
// COdbcConnection::ResetForReuse).
void EndTemplateTransaction(COdbcConnection& connection);

// For kReset: brings the session back to its state right after the connect. False when any
// step fails, and the connection must go.
bool ResetSession(COdbcConnection& connection);
