// The schema, as an ordered list of migrations. Each runs once, in order, inside one transaction
// with the others of that run; the version table records which ran.
#pragma once

#include <string>

#include "db/db.h"

namespace collector::db {

// The version a database must have for serve and work.
int latest_schema_version();

// Applies what is missing. Returns the number of migrations applied (0: already current). Throws
// Error when the database holds a newer schema than this program knows.
int migrate(Connection* conn);

// Throws Error unless the database is at latest_schema_version().
void require_current_schema(Connection* conn);

}  // namespace collector::db
