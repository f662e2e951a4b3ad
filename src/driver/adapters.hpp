// Constructors of the engine adapters, for the factory NewDriver.
#pragma once

#include <memory>
#include <string_view>

#include "driver/driver.hpp"

namespace cvx::driver {

std::unique_ptr<Driver> newSQLiteDriver();
// PostgreSQL (also neon, supabase) and MySQL (also mariadb) remember the type they were made for.
std::unique_ptr<Driver> newPostgresDriver(std::string_view sgbd_type);
std::unique_ptr<Driver> newMySQLDriver(std::string_view sgbd_type);
std::unique_ptr<Driver> newFirebirdDriver();
std::unique_ptr<Driver> newHFSQLDriver();

}  // namespace cvx::driver
