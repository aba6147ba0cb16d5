# Run as a script at build time (see CMakeLists.txt): mirrors the site sources into SITE_DIR and
# the browser libraries from node_modules into SITE_DIR/vendor. Files that are the same are not
# rewritten (their ETag and modification time stay); files that disappeared from the sources are
# removed, so that a deleted page is not served on.
cmake_minimum_required(VERSION 3.25)

# The npm files the pages load, by their name in vendor/.
set(vendor_files
  jquery.min.js=jquery/dist/jquery.min.js
  dataTables.min.js=datatables.net/js/dataTables.min.js
  dataTables.dataTables.min.js=datatables.net-dt/js/dataTables.dataTables.min.js
  dataTables.dataTables.min.css=datatables.net-dt/css/dataTables.dataTables.min.css
  uPlot.iife.min.js=uplot/dist/uPlot.iife.min.js
  uPlot.min.css=uplot/dist/uPlot.min.css)

set(modules ${SOURCE_DIR}/node_modules)
if(NOT EXISTS ${modules}/.package-lock.json)
  message(FATAL_ERROR "The web site's npm packages are missing (${modules}): run scripts/install-deps")
endif()
if(${SOURCE_DIR}/package-lock.json IS_NEWER_THAN ${modules}/.package-lock.json)
  message(FATAL_ERROR "The web site's npm packages are older than package-lock.json: run scripts/install-deps")
endif()

# The site's own files: pages, templates and the servable kinds, in the top directory and in
# every subdirectory but the npm packages and the tests.
set(kinds *.content *.toml *.html *.tmpl *.css *.js *.mjs *.png *.jpg *.jpeg)
list(TRANSFORM kinds PREPEND ${SOURCE_DIR}/ OUTPUT_VARIABLE top_patterns)
file(GLOB sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${top_patterns})
file(GLOB subdirs LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(dir IN LISTS subdirs)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${dir} OR dir MATCHES "^(node_modules|tests|vendor|\\..*)$")
    continue()
  endif()
  list(TRANSFORM kinds PREPEND ${SOURCE_DIR}/${dir}/ OUTPUT_VARIABLE patterns)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${patterns})
  list(APPEND sources ${found})
endforeach()

set(wanted "")
foreach(rel IN LISTS sources)
  get_filename_component(dir ${SITE_DIR}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${SOURCE_DIR}/${rel} ${SITE_DIR}/${rel} ONLY_IF_DIFFERENT)
  list(APPEND wanted ${rel})
endforeach()

file(MAKE_DIRECTORY ${SITE_DIR}/vendor)
foreach(entry IN LISTS vendor_files)
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 name)
  list(GET pair 1 from)
  if(NOT EXISTS ${modules}/${from})
    message(FATAL_ERROR "${modules}/${from} is missing: run scripts/install-deps")
  endif()
  file(COPY_FILE ${modules}/${from} ${SITE_DIR}/vendor/${name} ONLY_IF_DIFFERENT)
  list(APPEND wanted vendor/${name})
endforeach()

file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE ${SITE_DIR} ${SITE_DIR}/*)
foreach(rel IN LISTS present)
  if(NOT rel IN_LIST wanted)
    file(REMOVE ${SITE_DIR}/${rel})
  endif()
endforeach()
