@echo off
rem Command 2 of TOOLS002.dta; skipped in this example.
exit /b 0
