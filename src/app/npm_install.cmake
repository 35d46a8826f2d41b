# Installs the page's npm packages when node_modules is missing or older than the lock file, so
# every build tree shares one install instead of each reinstalling it.
#   cmake -DUI_DIR=<ui folder> -DNPM=<npm> -DSTAMP=<file to touch> -P npm_install.cmake
set(installed ${UI_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${UI_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
file(TOUCH ${STAMP})
