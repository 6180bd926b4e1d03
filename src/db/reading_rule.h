// CReadingRule: how the column values of a request are read, as its most recent connection set
// it. One per request: every connect of the request writes it and every statement reads it,
// so a statement of one data source reads by the rule of the data source connected last.
#pragma once

struct CReadingRule {
  // 1 while the most recent successful connection was to "Microsoft SQL Server" through a
  // driver of ODBC version "02.50": a column value of exactly one space then reads as the
  // empty text.
  int single_space_is_empty = 0;
};
