#!/bin/sh
cd /usr/local/vopal
nohup ./vopal_start -config /etc/vopal.conf &
