# Unity builds: most of a file's compile time goes to the headers it parses and to
# their inline code it compiles again, so each target of ours compiles its C++ files
# eight at a time, as one file. Included after the third-party C of cmake/, so every
# target added later (a new area too) gets it without a line of its own.
#
# Files of one batch share one translation unit: two helpers of the same name in
# anonymous namespaces, file-scope `using` declarations and macros all meet. Give
# local helpers names of their own (or share the one helper); a file that truly
# cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION on itself.
option(MESHD_UNITY "unity builds of the project's own targets" ON)
set(CMAKE_UNITY_BUILD ${MESHD_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
