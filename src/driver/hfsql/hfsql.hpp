// The HFSQL adapter's public face: its two recognisable errors, the catalogue probe's child mode, and the
// naming rules of its key inference that the table pipeline shares.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "driver/driver.hpp"

namespace cvx::driver {

// "hfsql: catalogue distant indisponible": any failure of a Client/Server table listing.
const Error& ErrHFSQLRemoteCatalogUnavailable();
// "hfsql: configuration de découverte des tables incomplète": a Classic listing without a data folder.
const Error& ErrHFSQLTableDiscoveryIncomplete();

// The single argument that starts a program as the HFSQL catalogue probe child.
inline constexpr std::string_view kHFSQLMetadataProbeFlag = "--internal-hfsql-metadata-probe-v1";

// True when the arguments are exactly the program and the probe flag.
bool IsHFSQLMetadataProbeCommand(int argc, const char* const* argv);

// The child side: reads one request from `in`, lists the tables through ODBC and writes one response to `out`.
Result<void> RunHFSQLMetadataProbe(std::istream& in, std::ostream& out);

// The program entry's child mode: RunHFSQLMetadataProbe on standard input and output; answers the exit
// status (0 after a response was written, 2 after an error). Call it before anything else is set up.
int RunHFSQLMetadataProbeMain();

// The column looks like the table's own identifier, or like an identifier column at all.
bool IsLikelyIdentifierKey(std::string_view table, std::string_view column);

// The column can carry a plain index: not binary, not a long text/blob/JSON/memo type, and shorter than 256.
bool IsIndexableColumn(const ColumnInfo& col);

}  // namespace cvx::driver
