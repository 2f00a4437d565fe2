# Writes a C++ source that carries every migrations/*.sql file: version, description, the SQL
# text byte for byte and its SHA-384 digest. Run as a script:
#   cmake -DMIGRATIONS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
# File names are <14-digit version>_<lower-case words joined by underscores>.sql.
if(NOT MIGRATIONS_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_migrations: MIGRATIONS_DIR and OUTPUT are required")
endif()

file(GLOB files LIST_DIRECTORIES false "${MIGRATIONS_DIR}/*.sql")
list(SORT files)  # fixed-width versions: text order is version order

set(arrays "")
set(entries "")
set(previous "")
set(index 0)
foreach(file IN LISTS files)
  get_filename_component(name "${file}" NAME)
  if(NOT name MATCHES "^([0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9])_([a-z0-9]+(_[a-z0-9]+)*)\\.sql$")
    message(FATAL_ERROR "embed_migrations: bad migration file name ${name}")
  endif()
  set(version "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " description "${CMAKE_MATCH_2}")
  if(version STREQUAL previous)
    message(FATAL_ERROR "embed_migrations: version ${version} is used twice")
  endif()
  set(previous "${version}")

  file(READ "${file}" sql_hex HEX)
  string(LENGTH "${sql_hex}" hex_length)
  math(EXPR sql_size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sql_bytes "${sql_hex}")
  file(SHA384 "${file}" digest)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest_bytes "${digest}")

  string(APPEND arrays "const unsigned char kSql${index}[] = {${sql_bytes}0x00};\n")
  string(APPEND entries
    "    {${version}LL, \"${description}\", {reinterpret_cast<const char*>(kSql${index}), ${sql_size}},\n"
    "     {${digest_bytes}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  message(FATAL_ERROR "embed_migrations: no migrations in ${MIGRATIONS_DIR}")
endif()

set(content "// Generated from migrations/*.sql at build time; do not edit.
#include \"database/migration.hpp\"

namespace vl::database {
namespace {
${arrays}
const SchemaMigration kMigrations[] = {
${entries}};
}  // namespace

std::span<const SchemaMigration> embedded_migrations() { return kMigrations; }

}  // namespace vl::database
")

file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
