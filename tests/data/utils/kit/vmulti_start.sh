#!/bin/sh
cd /usr/local/vopal
./vmgrsvc
./vopal_start -vmulti
