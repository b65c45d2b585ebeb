# Run by cmake --install before it puts anything in place (KORVANE_INSTALL_DIRS
# holds the directories it installs into, relative to the prefix): each of
# them, and each directory on the way to it, that is not there yet is about to
# be made by this install, and is recorded, relative to the prefix, one a
# line, in share/korvane/made-directories. An install over an earlier one keeps
# what that one recorded. korvane-uninstall removes the recorded directories
# once they are empty, and no other directory.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(record "${root}/share/korvane/made-directories")
set(made "")
if(EXISTS "${record}")
  file(STRINGS "${record}" made)
endif()
foreach(dir IN LISTS KORVANE_INSTALL_DIRS)
  string(REPLACE "/" ";" parts "${dir}")
  set(path "")
  foreach(part IN LISTS parts)
    if(path STREQUAL "")
      set(path "${part}")
    else()
      set(path "${path}/${part}")
    endif()
    list(FIND made "${path}" known)
    if(NOT EXISTS "${root}/${path}" AND known EQUAL -1)
      list(APPEND made "${path}")
    endif()
  endforeach()
endforeach()
if(made)
  list(JOIN made "\n" text)
  file(WRITE "${record}" "${text}\n")
endif()
