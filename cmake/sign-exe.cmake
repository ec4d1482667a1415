# Run by cpack before it packs the staged files (CPACK_PRE_BUILD_SCRIPTS):
# the a.exe that ships is signed, when the build has a certificate.
a_sign("${CPACK_TEMPORARY_DIRECTORY}/bin/a.exe")
