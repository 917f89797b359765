# Writes a C++ source holding every migrations/NNN_name.sql file as a raw
# string literal, so the program carries its schema scripts with it.
#   cmake -DSOURCE_DIR=<folder with migrations/> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
file(GLOB sql_files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/migrations/*.sql)
list(SORT sql_files)
set(body "")
foreach(resource IN LISTS sql_files)
  if(NOT resource MATCHES "^migrations/([0-9][0-9][0-9])_([a-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "migration file name not of the form NNN_name.sql: ${resource}")
  endif()
  math(EXPR version "${CMAKE_MATCH_1}")
  set(name ${CMAKE_MATCH_2})
  file(READ ${SOURCE_DIR}/${resource} sql)
  string(FIND "${sql}" ")parvel_sql\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${resource} holds the raw string delimiter")
  endif()
  string(APPEND body "    {${version}, \"${name}\", \"${resource}\", R\"parvel_sql(${sql})parvel_sql\"},\n")
endforeach()
set(content "// Generated from internal/storage/migrations/*.sql; do not edit.
#include \"internal/storage/migrations.h\"

namespace parvel::storage::detail {
namespace {
constexpr Migration kMigrations[] = {
${body}};
}  // namespace

std::span<const Migration> EmbeddedMigrations() { return kMigrations; }

}  // namespace parvel::storage::detail
")
# Rewrite only on change, so an unchanged script does not rebuild the library.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${content}")
