@echo off
rem Command 1 of TOOLS002.dta; the file it leaves makes the main script's
rem [command 2] skip update.cmd.
echo tools installed> skip-update.txt
exit /b 0
