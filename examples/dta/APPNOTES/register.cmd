@echo off
rem Command 2 of NOTES001.dta; its exit code only goes to the run log.
exit /b 5
