#pragma once
// SQLite3Commons: the record layer of the object-relational framework. Each area has its own
// header; include only the ones a unit needs, or this header for all of them.

#include "lib/orm/SQLite3/SQLite3CommonsProps.h"        // published properties, column kinds
#include "lib/orm/SQLite3/SQLite3CommonsRecordProps.h"  // per-class record metadata
#include "lib/orm/SQLite3/SQLite3CommonsRecord.h"       // TSQLRecord
#include "lib/orm/SQLite3/SQLite3CommonsVirtual.h"      // FTS, R-tree, many-to-many, references, locks
#include "lib/orm/SQLite3/SQLite3CommonsModel.h"        // TSQLModel
#include "lib/orm/SQLite3/SQLite3CommonsTable.h"        // TSQLTable, the result table
#include "lib/orm/SQLite3/SQLite3CommonsTableJSON.h"    // TSQLTableJSON, the JSON object decoder, SQL builders
#include "lib/orm/SQLite3/SQLite3CommonsFill.h"         // TSQLRecordFill
#include "lib/orm/SQLite3/SQLite3CommonsRest.h"         // TSQLRest, TSQLRestCache
#include "lib/orm/SQLite3/SQLite3CommonsAuth.h"         // access rights, users, groups, sessions
#include "lib/orm/SQLite3/SQLite3CommonsStats.h"        // server statistics
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"       // TSQLRestServer, URI routing
#include "lib/orm/SQLite3/SQLite3CommonsPipe.h"         // the named-pipe transport
#include "lib/orm/SQLite3/SQLite3CommonsSerializer.h"   // the object serialiser
#include "lib/orm/SQLite3/SQLite3CommonsStatic.h"       // in-memory static tables
#include "lib/orm/SQLite3/SQLite3CommonsVirtualTable.h" // virtual tables
#include "lib/orm/SQLite3/SQLite3CommonsClient.h"       // TSQLRestClient, TSQLRestClientURI, batches
#include "lib/orm/SQLite3/SQLite3CommonsClientTransport.h" // the client's transports
