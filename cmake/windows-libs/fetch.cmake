# One library's source, as Debian ships it: the upstream tarball and the
# Debian tarball, each fetched once into DOWNLOADS and checked against its
# pinned SHA-256, unpacked into SOURCE_DIR, then Debian's patches applied in
# the order of debian/patches/series.
#   cmake -DNAME=... -DPOOL=... -DORIG=... -DORIG_SHA256=... -DDEBIAN=...
#         -DDEBIAN_SHA256=... -DDOWNLOADS=... -DSOURCE_DIR=... -DPATCH=... -P fetch.cmake
cmake_minimum_required(VERSION 3.25)

# Debian's archive, then its security archive, then a snapshot of both as
# they were when these versions were pinned, for when a newer Debian
# release has replaced them.
set(mirrors http://deb.debian.org/debian/pool/main http://deb.debian.org/debian-security/pool/updates/main
            https://snapshot.debian.org/archive/debian/20250520T000000Z/pool/main
            https://snapshot.debian.org/archive/debian-security/20250520T000000Z/pool/updates/main)

function(fetch file sha256)
  set(path ${DOWNLOADS}/${file})
  if(EXISTS ${path})
    file(SHA256 ${path} have)
    if(have STREQUAL sha256)
      return()
    endif()
    file(REMOVE ${path})
  endif()
  foreach(mirror IN LISTS mirrors)
    file(DOWNLOAD ${mirror}/${POOL}/${file} ${path}.part STATUS status TLS_VERIFY ON)
    list(GET status 0 code)
    if(code EQUAL 0)
      file(SHA256 ${path}.part have)
      if(have STREQUAL sha256)
        file(RENAME ${path}.part ${path})
        return()
      endif()
      message(WARNING "${mirror}/${POOL}/${file}: SHA-256 ${have}, not the pinned ${sha256}")
    endif()
    file(REMOVE ${path}.part)
  endforeach()
  message(FATAL_ERROR "${NAME}: could not fetch ${file} with SHA-256 ${sha256} from Debian")
endfunction()

file(MAKE_DIRECTORY ${DOWNLOADS})
fetch(${ORIG} ${ORIG_SHA256})
fetch(${DEBIAN} ${DEBIAN_SHA256})

# The upstream tarball holds one top directory: its content becomes SOURCE_DIR.
set(unpack ${SOURCE_DIR}.unpack)
file(REMOVE_RECURSE ${unpack} ${SOURCE_DIR})
file(MAKE_DIRECTORY ${unpack})
file(ARCHIVE_EXTRACT INPUT ${DOWNLOADS}/${ORIG} DESTINATION ${unpack})
file(GLOB top LIST_DIRECTORIES true ${unpack}/*)
list(LENGTH top count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${NAME}: ${ORIG} holds ${count} top entries, not one directory")
endif()
file(RENAME ${top} ${SOURCE_DIR})
file(REMOVE_RECURSE ${unpack})
file(ARCHIVE_EXTRACT INPUT ${DOWNLOADS}/${DEBIAN} DESTINATION ${SOURCE_DIR})

# debian/patches/series: one patch a line, with an optional -pN; # starts a
# comment.
set(series ${SOURCE_DIR}/debian/patches/series)
if(EXISTS ${series})
  file(STRINGS ${series} lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    separate_arguments(words UNIX_COMMAND "${line}")
    list(POP_FRONT words patch_file)
    set(level -p1)
    if(words)
      list(GET words 0 level)
    endif()
    execute_process(COMMAND ${PATCH} ${level} --forward --batch --no-backup-if-mismatch --quiet
                            -i ${SOURCE_DIR}/debian/patches/${patch_file}
                    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${NAME}: debian/patches/${patch_file} does not apply")
    endif()
  endforeach()
endif()
