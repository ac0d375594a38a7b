# Helpers shared by the FAT benchmark scripts (sourced; they use $work, a scratch folder).

# tree DIR FILES DIRS BYTES: FILES files of sizes spread evenly on a log scale from 100 bytes to
# 2 MB, scaled to BYTES in all, dealt round DIRS directories (groups of ten under a few parents).
tree() {
  mkdir -p "$1"
  perl -e '
    use strict; use warnings;
    my ($root, $files, $dirs, $total) = @ARGV;
    srand(1);
    my @sizes = map { exp(log(100) + rand(log(2e6 / 100))) } 1 .. $files;
    my $sum = 0;
    $sum += $_ for @sizes;
    open(my $random, "<:raw", "/dev/urandom") or die "/dev/urandom: $!";
    for my $i (0 .. $files - 1) {
      my $leaf = $i % $dirs;
      my $dir = sprintf("%s/group-%02d", $root, int($leaf / 10));
      mkdir $dir;
      $dir .= sprintf("/folder-%02d", $leaf % 10);
      mkdir $dir;
      my $size = int($sizes[$i] * $total / $sum) || 1;
      my $data = "";
      while (length($data) < $size) {
        sysread($random, $data, $size - length($data), length($data)) or die "/dev/urandom: $!";
      }
      open(my $out, ">:raw", sprintf("%s/file-%05d.dat", $dir, $i)) or die "$dir: $!";
      print $out $data;
      close($out) or die "$dir: $!";
    }' "$1" "$2" "$3" "$4"
}

# extract IMAGE: the second partition, as the table now gives it, to $work/check.img; its size
# in PART_SECTORS.
extract() {
  local s n
  read -r s n < <(partx -g -o START,SECTORS -n 2 "$1")
  PART_SECTORS=$n
  rm -f "$work/check.img"
  dd if="$1" of="$work/check.img" bs=1M skip=$((s * 512)) count=$((n * 512)) \
    iflag=skip_bytes,count_bytes conv=sparse status=none
  truncate -s $((n * 512)) "$work/check.img"
}

# boot_byte OFFSET: a byte of the boot sector of $work/check.img, in decimal.
boot_byte() { od -An -tu1 -j "$1" -N 1 "$work/check.img" | tr -d ' '; }

# inspect_layout IMAGE SECTORS CLUSTER FATTYPE: why the second partition is not as asked or not
# clean ("" when it is; SECTORS "": any size the tool chose).  Leaves it in $work/check.img.
inspect_layout() {
  extract "$1"
  if [ -n "$2" ] && [ "$PART_SECTORS" != "$2" ]; then
    echo "the partition has $PART_SECTORS sectors, not $2"
    return
  fi
  local cluster=$(($(boot_byte 13) * 512)) type=16
  [ "$(dd if="$work/check.img" bs=1 skip=82 count=5 status=none | tr -d '\0')" = FAT32 ] && type=32
  if [ "$cluster" != "$3" ] || [ "$type" != "$4" ]; then
    echo "FAT$type with $cluster-byte clusters, not FAT$4 with $3"
    return
  fi
  fsck.fat -n "$work/check.img" > "$work/fsck" 2>&1 ||
    echo "fsck.fat -n: $(grep -v '^fsck.fat' "$work/fsck" | head -n 3 | tr '\n' ' ')"
}

# used_bytes IMAGE: clusters in use x cluster size of the second partition.
used_bytes() {
  extract "$1"
  local used
  used=$(fsck.fat -n "$work/check.img" | sed -n 's/.* files, \([0-9]*\)\/[0-9]* clusters$/\1/p')
  echo $((used * $(boot_byte 13) * 512))
}
