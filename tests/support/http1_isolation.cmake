# Fails when a file of the HTTP/1 library includes a back end: epoll's or io_uring's
# header, or anything of the server layer outside http1/. That library decides a
# connection's lifecycle for both back ends, so it must not lean on either.
#   cmake -DDIR=<src/server/http1> -P http1_isolation.cmake
file(GLOB_RECURSE files "${DIR}/*.h" "${DIR}/*.cpp")
if(NOT files)
  message(FATAL_ERROR "no sources under ${DIR}")
endif()
set(faults "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(line MATCHES "<sys/epoll\\.h>|<liburing[./]" OR
       (line MATCHES "\"server/" AND NOT line MATCHES "\"server/http1/"))
      string(APPEND faults "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "the HTTP/1 library includes a back end:${faults}")
endif()
