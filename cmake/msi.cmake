# Run by cpack once it has made the zip (CPACK_POST_BUILD_SCRIPTS): the MSI
# of the same files, beside it, signed as a.exe is. The same bytes from the
# same files: the times are SOURCE_DATE_EPOCH's, and the package code, which
# wixl makes random, is a hash of the rest of the package.
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/msi")
set(msi "${work}/${CPACK_PACKAGE_FILE_NAME}.msi")
set(wxs "${CPACK_A_SOURCE_DIR}/dist/a.wxs")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

# The cabinet keeps each file's time and the summary the time of the build:
# both SOURCE_DATE_EPOCH's, under a clock stopped there. libfaketime is
# preloaded, not run through the faketime command, which keeps a semaphore
# named by its process number: one left by a killed run fails a later
# command given the same number.
set(clock)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
	file(GLOB_RECURSE files "${stage}/*")
	execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${files} COMMAND_ERROR_IS_FATAL ANY)
	string(TIMESTAMP now "%Y-%m-%d %H:%M:%S" UTC)
	set(clock env TZ=UTC "LD_PRELOAD=${CPACK_A_LIBFAKETIME}" "FAKETIME=${now}")
endif()

# The product code is the version's, so that each version is a product of its own.
file(READ "${wxs}" source)
if(NOT source MATCHES "UpgradeCode=\"([0-9A-F-]+)\"")
	message(FATAL_ERROR "msi: ${wxs} has no UpgradeCode")
endif()
set(upgrade_code ${CMAKE_MATCH_1})
string(UUID product_code NAMESPACE ${upgrade_code} NAME "${CPACK_PACKAGE_VERSION}" TYPE SHA1 UPPER)
execute_process(COMMAND ${clock} "${CPACK_A_WIXL}" --arch x64 -o "${msi}" "${wxs}"
	-D "Version=${CPACK_PACKAGE_VERSION}" -D "ProductCode=${product_code}"
	-D "Description=${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" -D "DocDir=${CPACK_A_DOCDIR}"
	WORKING_DIRECTORY "${stage}" COMMAND_ERROR_IS_FATAL ANY)

# The folder on the system's PATH, which wixl has no element for: set at
# install ("="), taken out at uninstall ("-"), system-wide ("*"). First, not
# last: Wine takes out a last entry but leaves the ";" before it.
file(WRITE "${work}/Environment.idt"
	"Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n"
	"PATH\t=-*PATH\t[INSTALLDIR];[~]\tProgram\n")
execute_process(COMMAND ${clock} "${CPACK_A_MSIBUILD}" "${msi}" -i "${work}/Environment.idt"
	-q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
	-q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
	COMMAND_ERROR_IS_FATAL ANY)

# The package code: a hash of the package with a nil one in its place.
execute_process(COMMAND "${CPACK_A_MSIINFO}" suminfo "${msi}" OUTPUT_VARIABLE summary
	COMMAND_ERROR_IS_FATAL ANY)
# msibuild sets the subject, author and template with it: wixl's, as they are.
foreach(field Subject Author Template)
	string(REGEX MATCH "\n${field}: ([^\n]*)" _ "\n${summary}")
	set(${field} "${CMAKE_MATCH_1}")
endforeach()
execute_process(COMMAND ${clock} "${CPACK_A_MSIBUILD}" "${msi}"
	-s "${Subject}" "${Author}" "${Template}" "{00000000-0000-0000-0000-000000000000}"
	COMMAND_ERROR_IS_FATAL ANY)
file(SHA256 "${msi}" hash)
string(UUID package_code NAMESPACE ${upgrade_code} NAME ${hash} TYPE SHA1 UPPER)
execute_process(COMMAND ${clock} "${CPACK_A_MSIBUILD}" "${msi}"
	-s "${Subject}" "${Author}" "${Template}" "{${package_code}}"
	COMMAND_ERROR_IS_FATAL ANY)

a_sign("${msi}")
file(COPY "${msi}" DESTINATION "${CPACK_PACKAGE_DIRECTORY}")
message(STATUS "msi: ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi made")
