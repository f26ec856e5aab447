# SPDX-License-Identifier: Apache-2.0
#
# Run by cpack once the files are installed in its staging folder and before
# it packs them (CPACK_PRE_BUILD_SCRIPTS). The folders that the installation
# creates get their mode from the umask, which the Debian package would
# keep: they all get 755 here, as a package's folders have.
foreach(dravelin_staged IN LISTS CPACK_TEMPORARY_INSTALL_DIRECTORY CPACK_TEMPORARY_DIRECTORY)
  if(IS_DIRECTORY "${dravelin_staged}")
    file(GLOB_RECURSE dravelin_folders LIST_DIRECTORIES true "${dravelin_staged}/*")
    foreach(dravelin_folder IN LISTS dravelin_folders)
      if(IS_DIRECTORY "${dravelin_folder}" AND NOT IS_SYMLINK "${dravelin_folder}")
        file(CHMOD "${dravelin_folder}" DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
      endif()
    endforeach()
  endif()
endforeach()
