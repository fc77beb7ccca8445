# The project's version for a tool built on its own, read from the one place it is set: the
# project() call of the top-level CMakeLists.txt.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt movra_project_call
    REGEX "^project\\(movra VERSION [0-9]+\\.[0-9]+\\.[0-9]+")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" MOVRA_PROJECT_VERSION "${movra_project_call}")
if(NOT MOVRA_PROJECT_VERSION)
    message(FATAL_ERROR "no version in the project() call of ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt")
endif()
