# The latency distributions bench-latency wrote, as cumulative curves on a
# log time axis. Run: gnuplot -e "dir='DIR'; output='FILE.png'" latency.gp
set terminal pngcairo size 1100,700 font "DejaVu Sans,11"
set output output
set title "Write (or spawn) to event seen on the X server, Xvfb"
set xlabel "latency (µs, log scale)"
set ylabel "fraction of samples at or below"
set logscale x
set format x "%.0s%c"
set xrange [30:*]
set yrange [0:1]
set ytics 0.1
set grid xtics mxtics ytics
set key below maxrows 3 samplen 4
set style data lines

series = "inputrelay-move inputrelay-key inputrelay-socket-move inputrelay-socket-key xdotool-script-move xdotool-script-key-nodelay xdotool-script-key xdotool-process-move xdotool-process-key"
titles = "'inputrelay, pointer move' 'inputrelay, key down' 'inputrelay on a socketpair, pointer move' 'inputrelay on a socketpair, key down' 'xdotool script, mousemove' 'xdotool script, keydown --delay 0' 'xdotool script, keydown (12 ms delay)' 'xdotool per command, mousemove' 'xdotool per command, keydown'"
colors = "#1f77b4 #17becf #1f77b4 #17becf #2ca02c #98df8a #bcbd22 #d62728 #ff9896"
dashes = "1 1 2 2 1 1 1 1 1"
file(i) = sprintf("%s/latency-%s.txt", dir, word(series, i))

plot for [i=1:words(series)] file(i) using 1:2 title word(titles, i) linewidth 2 linecolor rgb word(colors, i) dashtype int(word(dashes, i))
